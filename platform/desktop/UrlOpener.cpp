#include "platform/desktop/UrlOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kiv {
namespace {

int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Starts `program url`; the child's pid, or -1.
pid_t spawn(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

struct UrlOpener::Child {
  pid_t pid = -1;
  int pidfd = -1;
  std::function<void(bool)> done;
  MainLoop::Handle watch;
};

UrlOpener::UrlOpener(MainLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)) {}

UrlOpener::~UrlOpener() {
  *alive_ = false;
  for (auto& [pidfd, child] : children_) {
    child->watch.cancel();
    close(pidfd);
  }
}

void UrlOpener::open(const std::string& url, std::function<void(bool)> done) {
  const pid_t pid = spawn(program_, url);
  const int pidfd = pid > 0 ? openPidfd(pid) : -1;
  if (pidfd < 0) {
    if (pid > 0) waitpid(pid, nullptr, 0);  // no pidfd: nothing to watch with; wait here
    loop_.post([done = std::move(done), alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) done(false);
    });
    return;
  }
  auto child = std::make_unique<Child>();
  child->pid = pid;
  child->pidfd = pidfd;
  child->done = std::move(done);
  child->watch = loop_.watch(pidfd, EPOLLIN, [this, pidfd](std::uint32_t) { reap(pidfd); });
  children_[pidfd] = std::move(child);
}

void UrlOpener::reap(int pidfd) {
  auto found = children_.find(pidfd);
  if (found == children_.end()) return;
  std::unique_ptr<Child> child = std::move(found->second);
  children_.erase(found);
  child->watch.cancel();
  siginfo_t info{};
  const bool reaped =
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0;
  close(pidfd);
  const bool opened = reaped && info.si_code == CLD_EXITED && info.si_status == 0;
  auto done = std::move(child->done);
  done(opened);
}

}  // namespace kiv
