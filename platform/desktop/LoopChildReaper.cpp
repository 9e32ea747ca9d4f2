#include "platform/desktop/LoopChildReaper.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

LoopChildReaper::~LoopChildReaper() {
  *alive_ = false;
  for (auto& [pid, child] : children_) {
    child.watch.cancel();
    ::close(child.pidfd);
  }
}

void LoopChildReaper::adopt(pid_t pid, ExitHandler onExit) {
  if (pid <= 0 || children_.contains(pid)) return;
  // Through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    reapInBackground(pid);
    if (onExit) {
      loop_.post([onExit = std::move(onExit), alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) onExit(false);
      });
    }
    return;
  }
  auto& child = children_[pid];
  child.pidfd = pidfd;
  child.onExit = std::move(onExit);
  child.watch = loop_.watch(pidfd, EPOLLIN, [this, pid](std::uint32_t) { reap(pid); });
}

void LoopChildReaper::reap(pid_t pid) {
  int status = 0;
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return;  // not ended yet (a spurious wake-up)
  auto it = children_.find(pid);
  if (it == children_.end()) return;
  // Removing the watch from inside its own callback is allowed.
  it->second.watch.cancel();
  ::close(it->second.pidfd);
  ExitHandler onExit = std::move(it->second.onExit);
  children_.erase(it);
  if (onExit) onExit(reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace kiv
