#pragma once

// Waits for launched programs on the main loop, so that none lingers as a
// zombie and no thread is spent per child: each child gets a process file
// descriptor (pidfd) watched by the loop, and is reaped when it becomes
// readable. Where the kernel has no pidfds, the child is handed to
// reapInBackground (a small detached thread) instead.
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
  explicit LoopChildReaper(MainLoop& loop) : loop_(loop) {}
  ~LoopChildReaper();
  LoopChildReaper(const LoopChildReaper&) = delete;
  LoopChildReaper& operator=(const LoopChildReaper&) = delete;

  // Runs once when a child has been reaped: true when it exited with status 0.
  using ExitHandler = std::function<void(bool exitedCleanly)>;

  // Takes over waiting for `pid`, a child of this process. `onExit` runs on the
  // loop once the child ended, never inside `adopt`, and not at all once the
  // reaper is gone; where the kernel has no pidfds it reports false at once.
  void adopt(pid_t pid, ExitHandler onExit = {});
  // The launcher's ChildReaper operation; valid while this object lives.
  ChildReaper reaper() {
    return [this](pid_t pid) { adopt(pid); };
  }
  // Children adopted and not yet reaped.
  std::size_t pending() const { return children_.size(); }

 private:
  struct Child {
    int pidfd = -1;
    MainLoop::Handle watch;
    ExitHandler onExit;
  };
  void reap(pid_t pid);

  MainLoop& loop_;
  std::map<pid_t, Child> children_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
