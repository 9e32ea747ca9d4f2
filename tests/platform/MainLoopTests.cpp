/*
 * Drives an event loop through timers, posted callables, watched descriptors and cross-thread
 * posting, and checks what ran, in which order and how often. Most tests build the loop in virtual
 * time and move its clock with `advance` or `simulateSleep`, so timings are exact; the others use
 * the real clock and bound their waits with `runUntil` or a guard timer. Callbacks record into
 * locals captured by reference, which the test reads once the loop call returns. A handle that
 * dies cancels its timer or watch, so handles are kept in locals even where nothing reads them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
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

  // The end of the span is inclusive: "c@2", due at exactly 2.0, runs, while the timer due at 5.0
  // stays active. "c@2" was made first and runs last, so the deadline decides before the order of
  // creation.
  loop.advance(2.0);
  EXPECT_EQ(order, (std::vector<std::string>{"a@1", "b1@1.5", "b2@1.5", "c@2"}));
  EXPECT_TRUE(late.active());
  EXPECT_FALSE(a.active());
}

TEST(MainLoopTimers, EachTimerSeesItsOwnTimeAndNewTimersInTheSpanRun) {
  MainLoop loop(Mode::virtualTime);
  double start = loop.uptime();
  std::vector<double> seen;
  // Declared outside the callback because a handle local to it would die when the callback returns
  // and cancel the new timer.
  MainLoop::Handle chained;
  auto first = loop.after(1.0, [&] {
    seen.push_back(loop.uptime() - start);
    chained = loop.after(0.5, [&] { seen.push_back(loop.uptime() - start); });
  });
  // The clock stops at each deadline on the way: the first callback sees 1.0, its timer falls due
  // at 1.0 + 0.5 = 1.5, still inside the span, and the clock then goes on to 3.0.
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

  // Both timers are due at 1.0 and `killer` was made first, so `victim` is already due when it is
  // cancelled. A loop that collected due timers and ran them without looking again would still
  // fire it.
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
  // Ticks fall at 1, 2 and 3. The remaining half second is not lost: the next advance ends at 4.5
  // and passes the tick at 4.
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
  // The loop is gone here, so the handle must find that out without touching the loop's memory;
  // `cancel` then has nothing to do.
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

  // The 30-second deadline passes during the 60-second sleep, and `simulateSleep` itself runs the
  // overdue timer: no other loop call comes before the check of `woke`.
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
  // The two clocks are read at slightly different moments, so a millisecond of slack keeps the
  // comparison stable.
  EXPECT_GE(loop.continuous(), loop.uptime() - 1e-3);
}

TEST(MainLoopPost, PostFromAnotherThreadWakesABlockedLoop) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  std::thread other([&] {
    // `quit` is called from the posted callable, not from the other thread directly, so the
    // request to stop takes effect only once the loop has picked up the post.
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
  // The queue starts as this callable and the one that pushes 4. The nested post joins the end of
  // it, so 2 is pushed before the callback returns, then 4 runs, then 3.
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
  // The pipe is readable again but its watch died with the inner scope, so the byte stays unread
  // and `calls` stays at 1.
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
  // The write end of an empty pipe is writable from the start, so only the empty event mask keeps
  // the callback quiet until `setEvents(EPOLLOUT)`.
  watch = loop.watch(fds[1], 0, [&](std::uint32_t events) {
    if (events & EPOLLOUT) ++writable;
    // The pipe stays writable after the callback, so without clearing the mask the next round
    // would call it again and `writable` would pass 1.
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
  // An int is not a `std::exception` and has no message to pass on, so the handler receives
  // "unknown exception".
  loop.post([] { throw 42; });

  // Posted work goes first, which puts "unknown exception" ahead of the timers. At 1.0 come "boom"
  // and the first "again", at 2.0 the second "again".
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

// ---- Fairness, order and teardown --------------------------------------------

// Both ends of a pipe, closed on destruction.
struct Pipe {
  // `pipe2` fills two ints starting at `&read`, so `read` and `write` must stay next to each other
  // and in this order.
  int read = -1;
  int write = -1;
  Pipe() { EXPECT_EQ(::pipe2(&read, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void put() { EXPECT_EQ(::write(write, "x", 1), 1); }
  // The pipe is non-blocking, so on an empty one this returns false at once instead of hanging the
  // test.
  bool take() {
    char c;
    return ::read(read, &c, 1) == 1;
  }
};

class MainLoopBothModes : public ::testing::TestWithParam<Mode> {};

// The returned strings become the suffixes of the test names, where GoogleTest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, MainLoopBothModes, ::testing::Values(Mode::real, Mode::virtualTime),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::real ? "real" : "virtualTime";
                         });

TEST_P(MainLoopBothModes, EachRoundRunsPostedWorkThenDueTimersThenReadyFds) {
  MainLoop loop(GetParam());
  Pipe pipe;
  std::vector<std::string> order;
  // The three sources are set up in the reverse of the expected order, and all are ready before
  // the first round. The result therefore shows the loop's own phases rather than the order of
  // registration.
  auto watch = loop.watch(pipe.read, EPOLLIN, [&](std::uint32_t) {
    pipe.take();
    order.push_back("fd");
  });
  auto timer = loop.after(0, [&] { order.push_back("timer"); });
  loop.post([&] { order.push_back("posted"); });
  pipe.put();
  ASSERT_TRUE(loop.runUntil([&] { return order.size() == 3; }, 5.0));
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "timer", "fd"}));
}

TEST_P(MainLoopBothModes, AChainOfDueTimersLetsPostedWorkAndReadyFdsIn) {
  MainLoop loop(GetParam());
  Pipe pipe;
  int links = 0;
  int linksWhenPosted = -1;
  int linksWhenRead = -1;
  auto watch = loop.watch(pipe.read, EPOLLIN, [&](std::uint32_t) {
    pipe.take();
    linksWhenRead = links;
  });
  MainLoop::Handle chain;
  // Each link schedules the next with no delay, so a due timer is waiting whenever one has run. A
  // loop that ran timers until none was due would go through all 20000 links before the post or
  // the pipe got a turn; the bound lets such a loop end and fail the checks.
  std::function<void()> link = [&] {
    if (++links == 1) {
      loop.post([&] { linksWhenPosted = links; });
      pipe.put();
    }
    if (links < 20000) chain = loop.after(0, link);
  };
  chain = loop.after(0, link);
  ASSERT_TRUE(loop.runUntil([&] { return linksWhenPosted >= 0 && linksWhenRead >= 0; }, 5.0));
  EXPECT_EQ(linksWhenPosted, 1);
  // The byte is written during link 1. It is read either in that same round, with `links` at 1, or
  // in the next round after link 2 has run.
  EXPECT_LE(linksWhenRead, 2);
}

TEST(MainLoopRealTimers, ASlowRepeatingTimerLetsPostedWorkIn) {
  MainLoop loop;
  int ticks = 0;
  int ticksWhenPosted = -1;
  MainLoop::Handle tick;
  tick = loop.every(0.005, [&] {
    if (++ticks == 1) loop.post([&] { ticksWhenPosted = ticks; });
    // Ends the timer even if the loop never leaves its timers: 200 ticks of 6 ms take about 1.2
    // seconds, well inside the 5-second limit below.
    if (ticks == 200) tick.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(6));  // longer than the interval
  });
  ASSERT_TRUE(loop.runUntil([&] { return ticksWhenPosted >= 0; }, 5.0));
  EXPECT_EQ(ticksWhenPosted, 1);
}

TEST(MainLoopTimers, RepeatingTimersKeepTheirPhaseRunOnceAfterASleepAndHaveAMinimumInterval) {
  MainLoop loop(Mode::virtualTime);
  int ticks = 0;
  auto tick = loop.every(1.0, [&] { ++ticks; });
  // The deadlines at 1 to 10 seconds all pass in the sleep and collapse into one tick. The next
  // advances reach 10.99, before the deadline at 11, and then 11.01, just past it.
  loop.simulateSleep(10.5);
  EXPECT_EQ(ticks, 1);  // once on wake, not once per missed interval
  loop.advance(0.49);
  EXPECT_EQ(ticks, 1);
  loop.advance(0.02);  // the next tick keeps the phase: 11 seconds after the start
  EXPECT_EQ(ticks, 2);

  int tiny = 0;
  MainLoop::Handle fast;
  // The requested interval is raised to `kMinimumInterval`, so ten and a half of those hold 10
  // ticks. Cancelling at 1000 ends the test if the interval is taken as given.
  fast = loop.every(1e-14, [&] {
    if (++tiny == 1000) fast.cancel();
  });
  loop.advance(MainLoop::kMinimumInterval * 10.5);
  EXPECT_EQ(tiny, 10);
}

TEST(MainLoopTimers, HugeDelaysAreClampedAndNeverFire) {
  for (Mode mode : {Mode::real, Mode::virtualTime}) {
    MainLoop loop(mode);
    bool far = false;
    bool soon = false;
    // A delay of 1e300 seconds is beyond what integer time types hold, so converting it unclamped
    // could overflow into a deadline in the past. The virtual run shows that the clamped deadline
    // still lies more than 1e6 seconds ahead.
    auto farTimer = loop.after(1e300, [&] { far = true; });
    auto soonTimer = loop.after(0.001, [&] { soon = true; });
    if (mode == Mode::virtualTime) loop.advance(1e6);
    EXPECT_TRUE(loop.runUntil([&] { return soon; }, 5.0));
    EXPECT_FALSE(far);
    EXPECT_TRUE(farTimer.active());
  }
}

TEST(MainLoopClocks, VirtualUptimeAndContinuousClockDiffer) {
  // Code that mixes the two clocks must not pass by luck in tests.
  MainLoop loop(Mode::virtualTime);
  EXPECT_GT(std::fabs(loop.continuous() - loop.uptime()), 1000.0);
}

TEST(MainLoopRun, AQuitFromAnotherThreadBeforeRunIsKept) {
  MainLoop loop;
  // The join guarantees that the request arrives before `run` starts. If `run` cleared it on
  // entry, the loop would wait until the guard fires after 2 seconds.
  std::thread([&] { loop.quit(); }).join();
  bool guardFired = false;
  auto guard = loop.after(2.0, [&] {
    guardFired = true;
    loop.quit();
  });
  loop.run();
  EXPECT_FALSE(guardFired);
  // The request is used up: a later run waits for its own quit.
  loop.post([&] { loop.quit(); });
  loop.run();
  EXPECT_FALSE(guardFired);
}

TEST(MainLoopErrors, AThrowingErrorHandlerKeepsTheRestOfTheBatch) {
  MainLoop loop(Mode::virtualTime);
  // The handler throws while it reports "first", so the loop has to catch a second exception at
  // that point as well, or the callable that sets `second` would be lost.
  loop.onCallbackError = [](const std::string&) { throw std::runtime_error("handler"); };
  bool second = false;
  loop.post([] { throw std::runtime_error("first"); });
  loop.post([&] { second = true; });
  EXPECT_NO_THROW(loop.runUntilIdle());
  EXPECT_TRUE(second);
}

TEST(MainLoopErrors, AWatchThatKeepsThrowingIsStoppedAndReportedOnce) {
  MainLoop loop(Mode::virtualTime);
  std::vector<std::string> errors;
  loop.onCallbackError = [&](const std::string& message) { errors.push_back(message); };
  Pipe pipe;
  pipe.put();
  int calls = 0;
  auto watch = loop.watch(pipe.read, EPOLLIN, [&](std::uint32_t) {
    ++calls;
    throw std::runtime_error("cannot read");  // and leaves the byte unread
  });
  // The unread byte keeps the descriptor ready in every round, so this call returns only because
  // the loop gives the watch up after `kWatchFailureLimit` failures.
  loop.runUntilIdle();
  EXPECT_EQ(calls, MainLoop::kWatchFailureLimit);
  EXPECT_FALSE(watch.active());
  int stopped = 0;
  for (const auto& e : errors) stopped += e.find("stopped") != std::string::npos;
  EXPECT_EQ(stopped, 1);

  // A watch that throws now and then but recovers stays.
  Pipe other;
  int otherCalls = 0;
  auto flaky = loop.watch(other.read, EPOLLIN, [&](std::uint32_t) {
    other.take();
    // Calls 1, 3 and 5 throw and 2, 4 and 6 succeed, so there are never two failures in a row.
    if (++otherCalls % 2 == 1) throw std::runtime_error("now and then");
  });
  for (int i = 0; i < 6; ++i) {
    other.put();
    loop.runUntilIdle();
  }
  EXPECT_EQ(otherCalls, 6);
  EXPECT_TRUE(flaky.active());
}

TEST(MainLoopNesting, ANestedDispatchDoesNothing) {
  MainLoop loop(Mode::virtualTime);
  Pipe pipe;
  pipe.put();
  int depth = 0;
  int deepest = 0;
  bool postedRan = false;
  bool postedRanInside = false;
  auto watch = loop.watch(pipe.read, EPOLLIN, [&](std::uint32_t) {
    deepest = std::max(deepest, ++depth);
    if (depth < 50) {  // without the guard in the loop this would recurse without end
      loop.post([&] { postedRan = true; });
      loop.dispatchReady();  // like a modal dialog's own event loop
      loop.runUntilIdle();
    }
    postedRanInside = postedRan;
    // The byte is taken only after the nested calls, so the descriptor is still readable during
    // them and a nested round would enter this callback again.
    pipe.take();
    --depth;
  });
  loop.runUntilIdle();
  EXPECT_EQ(deepest, 1);
  EXPECT_FALSE(postedRanInside);
  EXPECT_TRUE(postedRan);
}

TEST(MainLoopWatch, RemovingAWatchWhoseFdWasClosedLeavesTheNumbersNewOwnerAlone) {
  MainLoop loop(Mode::virtualTime);
  Pipe first;
  auto stale = loop.watch(first.read, EPOLLIN, [](std::uint32_t) {});
  int number = first.read;
  ::close(first.read);  // the owner closes before dropping its watch

  Pipe second;
  ASSERT_EQ(::dup2(second.read, number), number);  // another component gets the number
  first.read = number;                             // closed by `first` at the end
  int calls = 0;
  auto fresh = loop.watch(number, EPOLLIN, [&](std::uint32_t) {
    char c;
    if (::read(number, &c, 1) == 1) ++calls;
  });
  // Both watches carry the same descriptor number, and epoll looks registrations up by number.
  // Changing or removing the stale one in the kernel would therefore hit the registration of
  // `fresh`, which must still fire below.
  stale.setEvents(EPOLLOUT);
  stale.cancel();
  second.put();
  EXPECT_TRUE(loop.runUntil([&] { return calls == 1; }, 5.0));
  EXPECT_TRUE(fresh.active());
}

TEST(MainLoopTeardown, CallbacksDestroyedWithTheLoopMayStillPostAndSchedule) {
  // Runs under AddressSanitizer: the loop must not touch its containers while
  // it destroys them.
  auto loop = std::make_unique<MainLoop>(Mode::virtualTime);
  bool ran = false;
  // Each one posts and schedules from its destructor.
  struct Reposter {
    MainLoop* loop = nullptr;
    bool* ran = nullptr;
    ~Reposter() {
      if (!loop) return;
      loop->post([ran = ran] { *ran = true; });
      auto timer = loop->after(1.0, [ran = ran] { *ran = true; });
      auto again = loop->after(0, [] {});
    }
  };
  auto reposter = [&] {
    auto r = std::make_shared<Reposter>();
    r->loop = loop.get();
    r->ran = &ran;
    return r;
  };
  Pipe pipe;
  // Each object is moved into its callback, which leaves that callback as the only owner. The
  // destructors then run while the loop destroys its timers, posted work and watches, and whatever
  // they post or schedule is discarded, so `ran` stays false.
  auto fromTimer = reposter();
  auto fromPosted = reposter();
  auto fromWatch = reposter();
  auto timer = loop->after(5.0, [r = std::move(fromTimer)] {});
  loop->post([r = std::move(fromPosted)] {});
  auto watch = loop->watch(pipe.read, EPOLLIN, [r = std::move(fromWatch)](std::uint32_t) {});
  loop.reset();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(timer.active());
}

TEST(MainLoopPoster, WorkersPostingWhileTheLoopIsDestroyedFailQuietly) {
  // Runs under ThreadSanitizer and AddressSanitizer.
  auto loop = std::make_unique<MainLoop>();
  LoopPoster poster = loop->poster();
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([poster, &ran, &refused] {
      // A refused post is the only way out of this loop, so each worker keeps posting until the
      // loop is destroyed and then counts itself once.
      while (poster.post([&ran] { ++ran; })) {
      }
      ++refused;
    });
  }
  // Waiting for over 1000 runs makes sure that posting is in full swing when the loop is
  // destroyed.
  EXPECT_TRUE(loop->runUntil([&] { return ran.load() > 1000; }, 10.0));
  loop.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_FALSE(poster.post([] { ADD_FAILURE() << "ran after the loop was gone"; }));
  EXPECT_FALSE(LoopPoster().post([] {}));
}

TEST(MainLoopPoster, PostsFromAnyThreadRunOnTheLoopInOrder) {
  MainLoop loop;
  LoopPoster poster = loop.poster();
  // Needs no lock: the worker only hands over callables, and both they and the predicate of
  // `runUntil` run on the loop's thread.
  std::vector<int> seen;
  std::thread worker([poster, &seen] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(poster.post([i, &seen] { seen.push_back(i); }));
  });
  EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 100; }, 10.0));
  worker.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace kiv
