#pragma once

// A wait for tests that run no loop of their own while other processes act
// (the program in a child process, the window manager): the time between
// looks is slept. `settlesSleeping` waits until a predicate has held for half
// a second (see Settles.h); `eventually` in PrivateOpenbox.h until it holds.

#include <unistd.h>

#include <functional>

#include "tests/support/Settles.h"

namespace kiv::test {

inline bool settlesSleeping(const std::function<bool()>& predicate, double seconds) {
  return settlesWithin(predicate, seconds, [](double pass) { usleep(useconds_t(pass * 1e6)); });
}

}  // namespace kiv::test
