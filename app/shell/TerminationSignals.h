#pragma once

// The termination signals (SIGTERM, SIGINT, SIGHUP) as loop events.
//
// `blockTerminationSignals` blocks them in the calling thread; `main` calls it
// first, before Qt or any backend starts a thread, so that every thread
// inherits the mask and no signal handler ever runs. `TerminationSignalWatch`
// then reads them from a signalfd on the loop and hands each one to its
// callback there, where the program quits in its own order.
//
// Children started later get an empty mask and default dispositions from
// their spawner (see platform/desktop), not this one.
//
// Thread: the loop thread. Lifetime: the watch must not outlive the loop;
// destroying it stops the watch (the signals stay blocked).

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/loop/MainLoop.h"
#include "platform/net/UniqueFd.h"

namespace kiv {

// The signals the program ends on.
sigset_t terminationSignals();
// Blocks them in the calling thread and returns them.
sigset_t blockTerminationSignals();

class TerminationSignalWatch {
 public:
  // Fails (with the system's reason) only when no signalfd can be made.
  static std::variant<std::unique_ptr<TerminationSignalWatch>, std::string> open(
      MainLoop& loop, const sigset_t& terminating, std::function<void(int signal)> onSignal);
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

 private:
  TerminationSignalWatch() = default;
  void readSignals();

  UniqueFd fd_;
  MainLoop::Handle watch_;
  std::function<void(int)> onSignal_;
};

}  // namespace kiv
