#pragma once

// A few helper threads that share the bands of one picture operation (the
// colour conversion of a grab) with the thread that asks for it, so that a
// full-screen picture is ready in a fraction of the time one thread takes.
//
//   caller:  run(bands, work) --wake--> helpers
//            takes bands 0, 1, ...      take the bands not yet taken
//            waits for the last band <-- the last band done
//
// Bands are taken in order from one shared counter, one at a time, by whoever
// is free. The caller takes bands too, so a run finishes even when no helper
// gets a processor in time (a busy machine): a helper that wakes late finds
// every band taken and sleeps again. `run` returns once every band returned
// and no helper holds the work any more.
//
// Helpers sleep on a condition variable between runs; they never spin, so the
// processors are free for the encoder the moment the picture is done.
//
// Thread: `run` from one thread at a time (the capture queue); helpers call
// only `work`. Lifetime: the RowWorkers owns its shared state alone; the
// helpers use it by reference and the destructor wakes and joins them before
// the state goes. It must not run during a `run`.

#include <functional>
#include <memory>

namespace kiv {

class RowWorkers {
 public:
  // The most helpers: four threads in all read a 1080p picture about as fast
  // as memory delivers it; more only contend for it.
  static constexpr int kMaxHelpers = 3;

  // `helpers` threads (0 runs every band on the caller), at most kMaxHelpers;
  // fewer when the system cannot start that many.
  explicit RowWorkers(int helpers);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // Calls `work(band)` exactly once for every band in 0...bands-1, on this
  // thread and the helpers, and returns when all are done. `work` must not
  // throw; bands of one run may run at the same time.
  void run(int bands, const std::function<void(int band)>& work);

  int helpers() const;

  // The helpers for `cpus` usable CPUs: one CPU keeps the caller, the rest up
  // to kMaxHelpers.
  static int helpersFor(int cpus);
  // The CPUs the calling thread may run on: its affinity mask, which a
  // container or `taskset` narrows (all online CPUs when it cannot be read).
  static int usableCpus();

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace kiv
