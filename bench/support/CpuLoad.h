#pragma once

// Processes that keep `count` cores busy until destroyed: the busy machine
// (other programs, a build) a stream must keep its pace on. Forked, so their
// processor time is never counted as the benchmark's own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kiv::bench {

class CpuLoad {
 public:
  explicit CpuLoad(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x * 6364136223846793005ULL + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace kiv::bench
