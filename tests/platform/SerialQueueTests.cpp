/*
 * Checks a queue that runs its tasks one after another on its own thread, while the test thread
 * waits in a `MainLoop`. Results cross over in atomics, or in plain data read only after `drain`
 * has seen a later task finish.
 */
#include "platform/loop/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

// Waits (bounded) until everything queued before it on `queue` has run.
bool drain(MainLoop& loop, SerialQueue& queue) {
  // Shared with the task, because the wait can time out and the task may still run after this
  // function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  queue.async([done] { *done = true; });
  return loop.runUntil([&] { return done->load(); }, 10);
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
  MainLoop loop;
  auto queue = SerialQueue::make("test-queue");
  std::vector<int> order;  // written on the queue only
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 100; ++i) {
    queue->async([&, i] {
      onQueue = onQueue && queue->isCurrent();
      order.push_back(i);
    });
  }
  ASSERT_TRUE(drain(loop, *queue));
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, ACancelledTimerDoesNotRunAgain) {
  MainLoop loop;
  auto queue = SerialQueue::make("test-queue");
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto cancel = queue->schedule(0, 0.001, [runs] { ++*runs; });
  ASSERT_TRUE(loop.runUntil([&] { return runs->load() >= 3; }, 10));
  cancel();
  // A run already under way at the cancel may still finish, so the count is taken only after this
  // drain.
  ASSERT_TRUE(drain(loop, *queue));
  const int after = runs->load();
  ASSERT_TRUE(drain(loop, *queue));
  EXPECT_EQ(runs->load(), after);
  cancel();  // twice is harmless
}

TEST(SerialQueue, TheLastOwnerMayLetGoOnTheQueueItself) {
  MainLoop loop;
  auto queue = SerialQueue::make("test-queue");
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Taken before the move below empties `queue`.
  SerialQueue* raw = queue.get();
  raw->async([held = std::move(queue), finished]() mutable {
    held.reset();  // destroys the queue from its own thread
    *finished = true;
  });
  EXPECT_TRUE(loop.runUntil([&] { return finished->load(); }, 10));
}

}  // namespace
}  // namespace kiv
