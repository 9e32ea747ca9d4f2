#include "platform/media/RowWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kiv {
namespace {

TEST(RowWorkers, EveryBandRunsOnceAndIsDoneWhenRunReturns) {
  for (int helpers : {0, 1, 3}) {
    RowWorkers workers(helpers);
    EXPECT_EQ(workers.helpers(), helpers);
    // Fewer bands than threads, one band, none, and many; many runs in a row,
    // so that a helper waking late meets the next run.
    for (int bands : {0, 1, 2, 5, 17, 100}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, " << bands << " bands");
      for (int run = 0; run < 50; ++run) {
        // Plain ints: each band writes only its own; the caller reads them after
        // `run` returned (the address sanitizer and the thread sanitizer see
        // any band still running).
        std::vector<int> ran(static_cast<std::size_t>(bands), 0);
        workers.run(bands, [&](int band) { ran[static_cast<std::size_t>(band)] += 1 + run; });
        for (int band = 0; band < bands; ++band) ASSERT_EQ(ran[band], 1 + run) << "band " << band;
      }
    }
  }
}

TEST(RowWorkers, HelpersTakeBandsWhileTheCallerIsBusy) {
  // Each band waits until two threads are inside the work at once: with one
  // helper and two bands, the run ends only when the helper took the other band.
  RowWorkers workers(1);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> inside;
  bool together = false;
  workers.run(2, [&](int) {
    std::unique_lock lock(mutex);
    inside.insert(std::this_thread::get_id());
    if (inside.size() == 2) together = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return together; });
  });
  EXPECT_TRUE(together);
}

TEST(RowWorkers, HelperCountsFollowTheUsableCpus) {
  // | cpus | helpers | why                             |
  // |  1   |    0    | the caller alone                |
  // |  2   |    1    | one CPU keeps the caller        |
  // |  4   |    3    |                                 |
  // |  64  |    3    | more only contend for memory    |
  for (const auto& [cpus, helpers] : {std::pair{1, 0}, {2, 1}, {4, 3}, {64, 3}}) {
    EXPECT_EQ(RowWorkers::helpersFor(cpus), helpers) << cpus << " CPUs";
  }
  RowWorkers clamped(50);
  EXPECT_EQ(clamped.helpers(), RowWorkers::kMaxHelpers);
  EXPECT_GE(RowWorkers::usableCpus(), 1);
}

}  // namespace
}  // namespace kiv
