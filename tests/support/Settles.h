#pragma once

// Whether a predicate comes to hold on every look for half a second, within a
// time limit: the window manager and the program each take several requests
// to settle a window, and a loaded machine shows the steps in between. Looks
// come every 20 ms; `pass(seconds)` spends the time between them (sleeping,
// or running a loop).

#include <chrono>
#include <optional>

namespace kiv::test {

template <typename Predicate, typename Pass>
bool settlesWithin(Predicate predicate, double seconds, Pass pass) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::optional<Clock::time_point> since;
  for (;;) {
    const auto now = Clock::now();
    if (!predicate()) {
      since.reset();
    } else if (!since) {
      since = now;
    } else if (now - *since >= std::chrono::milliseconds(500)) {
      return true;
    }
    if (now >= deadline) return false;
    pass(0.02);
  }
}

}  // namespace kiv::test
