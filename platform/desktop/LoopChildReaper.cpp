/*
 * Both ways of noticing an exit lead to reap: the loop's watch on a child's pidfd, or one timer
 * shared by the children without one. reap settles a child's entry first and runs its exit handler
 * last, because that handler may destroy the reaper.
 */
#include "platform/desktop/LoopChildReaper.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kiv {

int LoopChildReaper::openPidfd(pid_t pid) {
  // Through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

LoopChildReaper::~LoopChildReaper() {
  *alive_ = false;
  for (auto& [pid, child] : children_) {
    child.watch.cancel();
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
}

void LoopChildReaper::adopt(pid_t pid, ExitHandler onExit) {
  if (pid <= 0 || children_.contains(pid)) return;
  auto& child = children_[pid];
  child.onExit = std::move(onExit);
  child.pidfd = opener_ ? opener_(pid) : -1;
  if (child.pidfd < 0) {
    if (!pollTimer_) pollTimer_ = loop_.every(kPollSeconds, [this] { poll(); });
    return;
  }
  child.watch = loop_.watch(child.pidfd, EPOLLIN, [this, pid](std::uint32_t) { reap(pid); });
}

void LoopChildReaper::poll() {
  // Pids are copied first because reap erases entries from children_, which would break a loop
  // running over the map.
  std::vector<pid_t> polled;
  for (const auto& [pid, child] : children_) {
    if (child.pidfd < 0) polled.push_back(pid);
  }
  std::weak_ptr<bool> alive = alive_;
  for (pid_t pid : polled) {
    reap(pid);
    if (!alive.lock()) return;  // an exit handler dropped the reaper
  }
  bool anyPolled = false;
  for (const auto& [pid, child] : children_) anyPolled = anyPolled || child.pidfd < 0;
  if (!anyPolled) pollTimer_.cancel();
}

void LoopChildReaper::reap(pid_t pid) {
  int status = 0;
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return;  // not ended yet (a spurious wake-up)
  auto it = children_.find(pid);
  if (it == children_.end()) return;
  // Removing the watch from inside its own callback is allowed.
  it->second.watch.cancel();
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  // The handler is moved out and its entry erased before the call, so nothing here touches a
  // member once it has run.
  ExitHandler onExit = std::move(it->second.onExit);
  children_.erase(it);
  // When waitpid fails with -1, status is still 0 and would read as a clean exit, so the returned
  // pid is compared too.
  if (onExit) onExit(reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace kiv
