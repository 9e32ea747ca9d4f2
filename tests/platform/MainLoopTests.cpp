#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

using Mode = MainLoop::Mode;

TEST(MainLoopTimers, FireInDeadlineOrderWithTiesFirstInFirstOut) {
  MainLoop loop(Mode::virtualTime);
  std::vector<std::string> order;
  auto c = loop.after(2.0, [&] { order.push_back("c@2"); });
  auto a = loop.after(1.0, [&] { order.push_back("a@1"); });
  auto b1 = loop.after(1.5, [&] { order.push_back("b1@1.5"); });
  auto b2 = loop.after(1.5, [&] { order.push_back("b2@1.5"); });
  auto late = loop.after(5.0, [&] { order.push_back("late"); });

  loop.advance(2.0);
  EXPECT_EQ(order, (std::vector<std::string>{"a@1", "b1@1.5", "b2@1.5", "c@2"}));
  EXPECT_TRUE(late.active());
  EXPECT_FALSE(a.active());
}

TEST(MainLoopTimers, EachTimerSeesItsOwnTimeAndNewTimersInTheSpanRun) {
  MainLoop loop(Mode::virtualTime);
  double start = loop.uptime();
  std::vector<double> seen;
  MainLoop::Handle chained;
  auto first = loop.after(1.0, [&] {
    seen.push_back(loop.uptime() - start);
    chained = loop.after(0.5, [&] { seen.push_back(loop.uptime() - start); });
  });
  loop.advance(3.0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen[0], 1.0);
  EXPECT_DOUBLE_EQ(seen[1], 1.5);
  EXPECT_DOUBLE_EQ(loop.uptime() - start, 3.0);
}

TEST(MainLoopTimers, CancellingWorksFromOutsideFromInsideAndForATimerDueInTheSameAdvance) {
  MainLoop loop(Mode::virtualTime);
  int fired = 0;
  auto dropped = loop.after(1.0, [&] { ++fired; });
  dropped.cancel();
  dropped.cancel();  // twice is fine

  MainLoop::Handle victim;
  auto killer = loop.after(1.0, [&] { victim.cancel(); });
  victim = loop.after(1.0, [&] { ++fired; });  // same deadline, made later

  MainLoop::Handle self;
  self = loop.every(0.25, [&] {
    ++fired;
    self.cancel();  // a repeating timer stops itself
  });

  {
    auto scoped = loop.after(0.5, [&] { ++fired; });
  }  // destroyed: cancelled

  loop.advance(2.0);
  EXPECT_EQ(fired, 1);  // only the repeating timer, once
  EXPECT_FALSE(self.active());
}

TEST(MainLoopTimers, RepeatingTimerRunsEveryInterval) {
  MainLoop loop(Mode::virtualTime);
  int ticks = 0;
  auto tick = loop.every(1.0, [&] { ++ticks; });
  loop.advance(3.5);
  EXPECT_EQ(ticks, 3);
  loop.advance(1.0);
  EXPECT_EQ(ticks, 4);
}

TEST(MainLoopTimers, HandleOutlivingTheLoopIsHarmless) {
  MainLoop::Handle handle;
  {
    MainLoop loop(Mode::virtualTime);
    handle = loop.after(1.0, [] {});
    EXPECT_TRUE(handle.active());
  }
  EXPECT_FALSE(handle.active());
  handle.cancel();
}

TEST(MainLoopClocks, SimulatedSleepMovesTheContinuousClockAndNotUptime) {
  MainLoop loop(Mode::virtualTime);
  double up = loop.uptime();
  double cont = loop.continuous();
  auto wall = loop.wallNow();
  bool woke = false;
  auto timer = loop.after(30.0, [&] { woke = true; });

  loop.simulateSleep(60.0);
  EXPECT_DOUBLE_EQ(loop.uptime(), up);
  EXPECT_DOUBLE_EQ(loop.continuous(), cont + 60.0);
  EXPECT_EQ(loop.wallNow() - wall, std::chrono::seconds(60));
  EXPECT_TRUE(woke);  // timers run on the continuous clock

  loop.advance(1.0);
  EXPECT_DOUBLE_EQ(loop.uptime(), up + 1.0);
  EXPECT_DOUBLE_EQ(loop.continuous(), cont + 61.0);
}

TEST(MainLoopClocks, RealClocksMove) {
  MainLoop loop;
  EXPECT_GT(loop.uptime(), 0.0);
  EXPECT_GE(loop.continuous(), loop.uptime() - 1e-3);
}

TEST(MainLoopPost, PostFromAnotherThreadWakesABlockedLoop) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  std::thread other([&] {
    loop.post([&] {
      ran = true;
      loop.quit();
    });
  });
  auto guard = loop.after(10.0, [&] { loop.quit(); });  // never waits past this
  loop.run();
  other.join();
  EXPECT_TRUE(ran);
}

TEST(MainLoopPost, PostedWorkRunsInOrderAfterTheCurrentCallback) {
  MainLoop loop(Mode::virtualTime);
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(3); });
    order.push_back(2);
  });
  loop.post([&] { order.push_back(4); });
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(MainLoopWatch, FiresOnReadabilityAndStopsAfterItsHandleDies) {
  MainLoop loop(Mode::virtualTime);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  {
    auto watch = loop.watch(fds[0], EPOLLIN, [&](std::uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      char c;
      ASSERT_EQ(::read(fds[0], &c, 1), 1);
      ++calls;
    });
    loop.runUntilIdle();
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(loop.runUntil([&] { return calls == 1; }, 5.0));
  }
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(calls, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MainLoopWatch, SetEventsSwitchesInterest) {
  MainLoop loop(Mode::virtualTime);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int writable = 0;
  MainLoop::Handle watch;
  watch = loop.watch(fds[1], 0, [&](std::uint32_t events) {
    if (events & EPOLLOUT) ++writable;
    watch.setEvents(0);
  });
  loop.runUntilIdle();
  EXPECT_EQ(writable, 0);
  watch.setEvents(EPOLLOUT);
  loop.runUntilIdle();
  EXPECT_EQ(writable, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MainLoopErrors, AThrowingCallbackIsReportedAndTheLoopGoesOn) {
  MainLoop loop(Mode::virtualTime);
  std::vector<std::string> errors;
  loop.onCallbackError = [&](const std::string& message) { errors.push_back(message); };
  std::vector<std::string> order;
  auto bad = loop.after(1.0, [&] {
    order.push_back("bad");
    throw std::runtime_error("boom");
  });
  auto good = loop.after(1.0, [&] { order.push_back("good"); });
  auto repeating = loop.every(1.0, [&] { throw std::logic_error("again"); });
  loop.post([] { throw 42; });

  loop.advance(2.0);
  EXPECT_EQ(order, (std::vector<std::string>{"bad", "good"}));
  EXPECT_FALSE(bad.active());       // a one-shot timer that threw is gone
  EXPECT_TRUE(repeating.active());  // a repeating one keeps its schedule
  EXPECT_EQ(errors, (std::vector<std::string>{"unknown exception", "boom", "again", "again"}));

  bool later = false;
  auto after = loop.after(1.0, [&] { later = true; });
  loop.advance(1.0);
  EXPECT_TRUE(later);
}

TEST(MainLoopReal, TimersFireOnTheRealClock) {
  MainLoop loop;
  bool fired = false;
  auto timer = loop.after(0.01, [&] { fired = true; });
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 5.0));
}

}  // namespace
}  // namespace kiv
