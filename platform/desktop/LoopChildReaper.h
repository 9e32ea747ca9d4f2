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
#include <map>

#include "platform/desktop/DesktopLauncher.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class LoopChildReaper {
 public:
  explicit LoopChildReaper(MainLoop& loop) : loop_(loop) {}
  ~LoopChildReaper();
  LoopChildReaper(const LoopChildReaper&) = delete;
  LoopChildReaper& operator=(const LoopChildReaper&) = delete;

  // Takes over waiting for `pid`, a child of this process.
  void adopt(pid_t pid);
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
  };
  void reap(pid_t pid);

  MainLoop& loop_;
  std::map<pid_t, Child> children_;
};

}  // namespace kiv
