#pragma once

// How long single turns of a real loop take: drives `loop` one round at a
// time (as the Qt application does, through its fd and `dispatchReady`) until
// `done` holds or `seconds` of real time pass, and measures each round's wall
// time and the loop thread's CPU time in it. The CPU time counts only what the
// round itself did (user and system), not the time the thread waited for a
// core, so it stays meaningful on a loaded machine; the wall time is what a
// user would feel. Whatever the test set up runs meanwhile; `afterTurn`, when
// set, is called after each round (outside the measured time).

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>

#include "platform/loop/MainLoop.h"

namespace kiv::test {

struct LoopTurns {
  double worstWallSeconds = 0;
  double worstCpuSeconds = 0;
  // The worst CPU time of the rounds but the worst one (a test whose one
  // round does a known piece of work bounds the others with it).
  double nextWorstCpuSeconds = 0;
  std::size_t rounds = 0;
  bool done = false;  // `done` held before the time ran out
};

inline double clockSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline LoopTurns runMeasuringTurns(MainLoop& loop, const std::function<bool()>& done,
                                   double seconds,
                                   const std::function<void()>& afterTurn = nullptr) {
  LoopTurns turns;
  const double end = clockSeconds(CLOCK_MONOTONIC) + seconds;
  while (!(turns.done = done()) && clockSeconds(CLOCK_MONOTONIC) < end) {
    pollfd ready{loop.fd(), POLLIN, 0};
    ::poll(&ready, 1, 5);
    const double wall = clockSeconds(CLOCK_MONOTONIC);
    const double cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    loop.dispatchReady();
    const double used = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    if (used > turns.worstCpuSeconds) {
      turns.nextWorstCpuSeconds = turns.worstCpuSeconds;
      turns.worstCpuSeconds = used;
    } else {
      turns.nextWorstCpuSeconds = std::max(turns.nextWorstCpuSeconds, used);
    }
    turns.worstWallSeconds = std::max(turns.worstWallSeconds, clockSeconds(CLOCK_MONOTONIC) - wall);
    ++turns.rounds;
    if (afterTurn) afterTurn();
  }
  return turns;
}

}  // namespace kiv::test
