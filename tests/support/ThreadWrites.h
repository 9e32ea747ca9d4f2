#pragma once

// The write system calls the calling thread makes in `work`, from
// /proc/thread-self/io: each request batch or round trip to a server, each
// wake-up of another thread, is one. A count of a loop's work that a loaded
// machine does not change, unlike the time the work takes. -1 where the
// kernel does not say.

#include <fstream>
#include <functional>
#include <string>

namespace kiv::test {

inline double threadWrites() {
  std::ifstream io("/proc/thread-self/io");
  std::string field;
  double count = -1;
  while (io >> field)
    if (field == "syscw:") io >> count;
  return count;
}

inline double writesIn(const std::function<void()>& work) {
  const double before = threadWrites();
  work();
  const double after = threadWrites();
  return before < 0 || after < 0 ? -1 : after - before;
}

}  // namespace kiv::test
