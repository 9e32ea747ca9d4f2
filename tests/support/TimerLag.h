#pragma once

// How long a loop's own work holds its timers back: runs `loop` for `seconds`
// beside a 10 ms timer and gives the worst lateness of its firings, in seconds.
// For a real loop (not virtual time); whatever the test set up runs meanwhile.

#include <algorithm>

#include "platform/loop/MainLoop.h"

namespace kiv::test {

inline double runMeasuringTimerLag(MainLoop& loop, double seconds) {
  constexpr double kInterval = 0.01;
  double expected = loop.continuous() + kInterval;
  double worst = 0;
  MainLoop::Handle timer = loop.every(kInterval, [&] {
    const double now = loop.continuous();
    worst = std::max(worst, now - expected);
    expected = now + kInterval;
  });
  MainLoop::Handle end = loop.after(seconds, [&] { loop.quit(); });
  loop.run();
  return worst;
}

}  // namespace kiv::test
