#pragma once

// Waits for launched programs on the main loop, so that none lingers as a
// zombie and no thread is spent on any child: each child gets a process file
// descriptor (pidfd) watched by the loop, and is reaped when it becomes
// readable. A child whose pidfd cannot be had (no descriptor left, a kernel
// without pidfds) is asked after with a non-blocking waitpid on a loop timer
// every kPollSeconds instead.
//
// Thread: the loop thread. Lifetime: the loop must outlive it. Children still
// running when the reaper goes are left to the init process once we exit.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "platform/desktop/DesktopLauncher.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class LoopChildReaper {
 public:
  // How often a child without a pidfd is asked after, in seconds.
  static constexpr double kPollSeconds = 1.0;

  // Opens a pidfd for a child: the descriptor, or -1 (errno set).
  using PidfdOpener = std::function<int(pid_t)>;
  // The kernel's pidfd_open.
  static int openPidfd(pid_t pid);

  // `openPidfd` stands in for the kernel's in tests.
  explicit LoopChildReaper(MainLoop& loop, PidfdOpener opener = openPidfd)
      : loop_(loop), opener_(std::move(opener)) {}
  ~LoopChildReaper();
  LoopChildReaper(const LoopChildReaper&) = delete;
  LoopChildReaper& operator=(const LoopChildReaper&) = delete;

  // Runs once when a child has been reaped: true when it exited with status 0.
  using ExitHandler = std::function<void(bool exitedCleanly)>;

  // Takes over waiting for `pid`, a child of this process. `onExit` runs on the
  // loop once the child ended, never inside `adopt`, and not at all once the
  // reaper is gone. The handler may drop the reaper.
  void adopt(pid_t pid, ExitHandler onExit = {});
  // The launcher's ChildReaper operation; valid while this object lives.
  ChildReaper reaper() {
    return [this](pid_t pid) { adopt(pid); };
  }
  // Children adopted and not yet reaped.
  std::size_t pending() const { return children_.size(); }

 private:
  struct Child {
    int pidfd = -1;  // -1: asked after by the poll timer
    MainLoop::Handle watch;
    ExitHandler onExit;
  };
  // Reaps `pid` if it has ended.
  void reap(pid_t pid);
  void poll();

  MainLoop& loop_;
  PidfdOpener opener_;
  std::map<pid_t, Child> children_;
  MainLoop::Handle pollTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
