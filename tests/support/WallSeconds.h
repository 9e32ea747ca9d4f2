#pragma once

// The wall-clock seconds a piece of work takes (steady clock), for tests that
// bound how long a call may hold its caller.

#include <chrono>
#include <functional>

namespace kiv::test {

inline double wallSeconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kiv::test
