#include "platform/media/RowWorkers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv {

struct RowWorkers::State {
  std::mutex mutex;
  std::condition_variable wake;      // helpers: a run began, or the end
  std::condition_variable finished;  // the caller: the last band is done
  // Guarded by `mutex`. `work` is set only during a run.
  const std::function<void(int)>* work = nullptr;
  std::uint64_t run = 0;
  int bands = 0;
  int done = 0;
  int holding = 0;  // helpers between taking `work` and reporting their bands
  bool stopping = false;
  // The next band to take, shared by the caller and the helpers of one run.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;

  // Takes bands until none is left; how many it ran.
  int takeBands(const std::function<void(int)>& job, int count) {
    int ran = 0;
    for (int band; (band = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      job(band);
      ++ran;
    }
    return ran;
  }

  void helper() {
    pthread_setname_np(pthread_self(), "picture-rows");
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || (work && run != seen); });
      if (stopping) return;
      seen = run;
      const std::function<void(int)>& job = *work;
      const int count = bands;
      ++holding;
      lock.unlock();
      const int ran = takeBands(job, count);
      lock.lock();
      --holding;
      done += ran;
      if (done == bands && holding == 0) finished.notify_one();
    }
  }
};

RowWorkers::RowWorkers(int helpers) : state_(std::make_unique<State>()) {
  const int count = std::clamp(helpers, 0, kMaxHelpers);
  for (int i = 0; i < count; ++i) {
    try {
      state_->threads.emplace_back([&state = *state_] { state.helper(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer helpers, the caller takes their bands
    }
  }
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

int RowWorkers::helpers() const {
  return static_cast<int>(state_->threads.size());
}

void RowWorkers::run(int bands, const std::function<void(int band)>& work) {
  if (bands <= 0) return;
  State& s = *state_;
  if (s.threads.empty() || bands == 1) {
    for (int band = 0; band < bands; ++band) work(band);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.work = &work;
    s.bands = bands;
    s.done = 0;
    s.next.store(0, std::memory_order_relaxed);
    ++s.run;
  }
  s.wake.notify_all();
  const int ran = s.takeBands(work, bands);
  std::unique_lock lock(s.mutex);
  s.done += ran;
  // Every band is taken by now; wait for those still running on a helper.
  s.finished.wait(lock, [&] { return s.done == bands && s.holding == 0; });
  // A helper that wakes from here on finds no work and sleeps again.
  s.work = nullptr;
}

int RowWorkers::helpersFor(int cpus) {
  return std::clamp(cpus - 1, 0, kMaxHelpers);
}

int RowWorkers::usableCpus() {
  // hardware_concurrency() counts every online CPU, also those a container or
  // `taskset` keeps the process off.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cpus = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cpus, 1);
}

}  // namespace kiv
