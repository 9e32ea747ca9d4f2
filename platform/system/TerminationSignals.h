#pragma once

// The program asked to end: SIGTERM, SIGINT and SIGHUP, read on the loop.
//
// `blockTerminationSignals` is the first thing `main` does, before any thread
// exists: every thread made later inherits the block, so no handler ever runs
// for these signals and none interrupts a thread. The kernel keeps them
// pending until `TerminationSignals` reads them from its signalfd on the loop,
// where the owner ends the program in order (stops sharing, quits the loop,
// and lets every owner put back what it changed on the way out).
//
// Handlers of these signals (such as the display-undo guard) leave alone the
// signals the installing thread blocks, so exactly one path ends the program.
//
// Life: `watch` either reads the signals from then on or returns the system's
// reason; destroying the watcher stops reading (the signals stay blocked and
// pending). Thread: the loop thread; `onSignal` runs there, once, for the first
// signal read; later ones are read and dropped.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/loop/MainLoop.h"

namespace kiv {

// SIGTERM, SIGINT and SIGHUP blocked in the calling thread; false (errno set)
// when the mask could not be changed.
bool blockTerminationSignals();
// All three are blocked in the calling thread.
bool terminationSignalsBlocked();
// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for others.
std::string terminationSignalName(int signal);

class TerminationSignals {
 public:
  static std::variant<std::unique_ptr<TerminationSignals>, std::string> watch(
      MainLoop& loop, std::function<void(int signal)> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  TerminationSignals() = default;
  void readSignals();

  int fd_ = -1;
  MainLoop::Handle watch_;
  std::function<void(int)> onSignal_;
  bool signalled_ = false;
};

}  // namespace kiv
