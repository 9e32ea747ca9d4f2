#include "platform/session/LogindSystemEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "LogindStub.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WedgedBus.h"

namespace kiv {
namespace {

using Event = LogindSystemEvents::Event;

class LogindSystemEventsTest : public ::testing::Test {
 protected:
  void start(bool withStub = true, bool withSession = true) {
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    if (withStub) {
      stub = std::make_unique<test::LogindStub>(loop, bus.address, withSession);
      ASSERT_TRUE(stub->ready);
    }
    events = LogindSystemEvents::make(loop, {.busAddress = bus.address});
    events->onEvent = [this](Event e) {
      seen.push_back(e);
      if (e == Event::didWake) sleepLocksAtWake = stub->held("sleep");
      if (e == Event::willSleep && holdOnSleep) ready = events->holdSleep();
    };
    events->onUnavailable = [this](const std::string& why) { unavailable.push_back(why); };
  }
  void startRunning() {
    start();
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return events->stage() == LogindSystemEvents::Stage::running &&
                 events->holdsSleepInhibitor() && events->holdsShutdownInhibitor();
        },
        5));
  }
  // On a bus of the test's own that it may break (the events give up on a call
  // only after a minute): started, with both locks held.
  void startRunningOn(PrivateBus& own) {
    stub = std::make_unique<test::LogindStub>(loop, own.address);
    ASSERT_TRUE(stub->ready);
    events = LogindSystemEvents::make(loop, {.busAddress = own.address, .timeoutSeconds = 60});
    events->onEvent = [this](Event e) { seen.push_back(e); };
    events->onUnavailable = [this](const std::string& why) { unavailable.push_back(why); };
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return events->stage() == LogindSystemEvents::Stage::running &&
                 events->holdsSleepInhibitor() && events->holdsShutdownInhibitor();
        },
        5));
  }
  // Lets a round trip over the bus happen.
  void settle() {
    loop.runUntil([] { return false; }, 0.15);
  }

  PrivateBus bus;
  MainLoop loop;
  std::unique_ptr<test::LogindStub> stub;
  std::shared_ptr<LogindSystemEvents> events;
  std::vector<Event> seen;
  std::vector<std::string> unavailable;
  bool holdOnSleep = false;
  std::function<void()> ready;
  int sleepLocksAtWake = -1;
};

TEST_F(LogindSystemEventsTest, StartReadsTheSessionAndTakesTwoDelayLocks) {
  startRunning();
  ASSERT_EQ(stub->locks.size(), 2u);
  for (const auto& lock : stub->locks) {
    EXPECT_EQ(lock->who, "Pivra Companion");
    EXPECT_EQ(lock->mode, "delay");
    EXPECT_FALSE(lock->why.empty());
  }
  EXPECT_EQ(stub->held("sleep"), 1);
  EXPECT_EQ(stub->held("shutdown"), 1);
  EXPECT_EQ(events->sessionOnConsole(), true);
  EXPECT_FALSE(events->screenLocked());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(unavailable.empty());
}

TEST_F(LogindSystemEventsTest, SleepWaitsForEveryHoldAndTheLockIsBackBeforeWake) {
  startRunning();
  // No hold: the lock goes as soon as the handler returns.
  stub->emitManager("PrepareForSleep", true);
  ASSERT_TRUE(loop.runUntil([&] { return stub->held("sleep") == 0; }, 5));
  EXPECT_EQ(seen, std::vector<Event>{Event::willSleep});
  stub->emitManager("PrepareForSleep", false);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 5));
  EXPECT_EQ(seen.back(), Event::didWake);
  EXPECT_EQ(sleepLocksAtWake, 1);

  // A hold keeps the lock until it runs, and only its first run counts.
  holdOnSleep = true;
  stub->emitManager("PrepareForSleep", true);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 3; }, 5));
  settle();
  EXPECT_EQ(stub->held("sleep"), 1);
  auto copy = ready;
  ready();
  ASSERT_TRUE(loop.runUntil([&] { return stub->held("sleep") == 0; }, 5));
  copy();
  stub->emitManager("PrepareForSleep", false);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 4; }, 5));
  EXPECT_EQ(sleepLocksAtWake, 1);

  // A hold dropped without running lets the computer sleep as well.
  stub->emitManager("PrepareForSleep", true);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 5; }, 5));
  settle();
  EXPECT_EQ(stub->held("sleep"), 1);
  ready = nullptr;
  copy = nullptr;
  EXPECT_TRUE(loop.runUntil([&] { return stub->held("sleep") == 0; }, 5));
}

TEST_F(LogindSystemEventsTest, ShutdownNoticeComesBeforeTheLockIsReleased) {
  startRunning();
  int shutdownLocksAtNotice = -1;
  events->onEvent = [&](Event e) {
    seen.push_back(e);
    shutdownLocksAtNotice = events->holdsShutdownInhibitor();
  };
  stub->emitManager("PrepareForShutdown", true);
  ASSERT_TRUE(loop.runUntil([&] { return stub->held("shutdown") == 0; }, 5));
  EXPECT_EQ(seen, std::vector<Event>{Event::willPowerOff});
  EXPECT_EQ(shutdownLocksAtNotice, 1);
}

TEST_F(LogindSystemEventsTest, LockFollowsLockedHintAndSessionFollowsActive) {
  startRunning();
  stub->emitBareLock();  // a request to lock, not a notice that it is locked
  stub->setSession("LockedHint", true);
  stub->setSession("LockedHint", true);  // the same value again: no second notice
  ASSERT_TRUE(loop.runUntil([&] { return events->screenLocked(); }, 5));
  stub->setSession("Active", false);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 5));
  EXPECT_EQ(events->sessionOnConsole(), false);

  // The same signals from a connection that is not logind are ignored.
  sd_bus* spoofer = nullptr;
  ASSERT_GE(sd_bus_new(&spoofer), 0);
  sd_bus_set_address(spoofer, bus.address.c_str());
  sd_bus_set_bus_client(spoofer, 1);
  ASSERT_GE(sd_bus_start(spoofer), 0);
  sd_bus_emit_signal(spoofer, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", "b", 1);
  sd_bus_flush(spoofer);
  sd_bus_flush_close_unref(spoofer);

  stub->setSession("LockedHint", false);
  stub->setSession("Active", true);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 4; }, 5));
  settle();
  EXPECT_EQ(seen, (std::vector<Event>{Event::screenLocked, Event::sessionDidResignActive,
                                      Event::screenUnlocked, Event::sessionDidBecomeActive}));
  EXPECT_EQ(events->sessionOnConsole(), true);
}

// A program started in a session that is not in front, with its screen
// locked: the first read tells both; the user switching to it later (Active
// signalled, State changed without a signal) puts it on the console.
TEST_F(LogindSystemEventsTest, FirstReadIsToldAndTheConsoleFollowsActive) {
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  stub = std::make_unique<test::LogindStub>(loop, bus.address);
  ASSERT_TRUE(stub->ready);
  stub->active = false;
  stub->state = "online";
  stub->lockedHint = true;
  start(false);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 5));
  EXPECT_EQ(seen, (std::vector<Event>{Event::sessionDidResignActive, Event::screenLocked}));
  EXPECT_EQ(events->sessionOnConsole(), false);
  EXPECT_TRUE(events->screenLocked());

  seen.clear();
  stub->state = "active";  // logind sends no signal for State
  stub->setSession("Active", true);
  ASSERT_TRUE(loop.runUntil([&] { return !seen.empty(); }, 5));
  EXPECT_EQ(seen, std::vector<Event>{Event::sessionDidBecomeActive});
  EXPECT_EQ(events->sessionOnConsole(), true);

  // A session being logged out is never on the console, whatever Active says.
  stub->state = "closing";
  stub->setSession("Active", false);
  stub->setSession("Active", true);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 3; }, 5));
  settle();
  EXPECT_EQ(events->sessionOnConsole(), false);
}

// The wake is told even when the bus breaks while the sleep lock is asked for
// again, and when it breaks while the computer sleeps.
TEST_F(LogindSystemEventsTest, TheWakeIsToldWhateverBecomesOfTheBus) {
  for (const bool wakeSignalled : {true, false}) {
    SCOPED_TRACE(wakeSignalled ? "broken after the wake signal" : "broken while asleep");
    PrivateBus own;
    if (own.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    seen.clear();
    unavailable.clear();
    ASSERT_NO_FATAL_FAILURE(startRunningOn(own));
    stub->emitManager("PrepareForSleep", true);
    ASSERT_TRUE(loop.runUntil([&] { return stub->held("sleep") == 0; }, 5));
    if (wakeSignalled) {
      stub->holdReplies = true;  // the new sleep lock is never answered
      stub->emitManager("PrepareForSleep", false);
      ASSERT_TRUE(loop.runUntil([&] { return stub->heldReplies() == 1; }, 5));
    }
    own.stop();
    ASSERT_TRUE(loop.runUntil([&] { return !unavailable.empty(); }, 5));
    settle();
    EXPECT_EQ(seen, (std::vector<Event>{Event::willSleep, Event::didWake}));
    events.reset();
    stub.reset();
  }
}

// The sleep lock's reply after the wake has been read, and its work not yet
// run, when the bus breaks: both would tell the wake; it is told once.
TEST_F(LogindSystemEventsTest, AWakeAnsweredAsTheBusBreaksIsToldOnce) {
  PrivateBus own;
  if (own.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  ASSERT_NO_FATAL_FAILURE(startRunningOn(own));
  stub->emitManager("PrepareForSleep", true);
  ASSERT_TRUE(loop.runUntil([&] { return stub->held("sleep") == 0; }, 5));
  stub->holdReplies = true;
  stub->emitManager("PrepareForSleep", false);
  ASSERT_TRUE(loop.runUntil([&] { return stub->heldReplies() == 1; }, 5));
  // The reply reaches the connection, then the daemon ends: one read of the
  // connection finds the reply and the break together.
  stub->answerHeld();
  ASSERT_TRUE(stub->sync());
  own.stop();
  ASSERT_TRUE(loop.runUntil([&] { return !unavailable.empty(); }, 5));
  settle();
  EXPECT_EQ(seen, (std::vector<Event>{Event::willSleep, Event::didWake}));
}

// A logind too slow for the first questions is asked again, each time
// waiting twice as long, and followed once it answers; nothing says that the
// session is not followed meanwhile.
TEST(LogindFirstAnswers, AreAskedAgainWithLongerWaitsUntilLogindAnswers) {
  for (const std::string member : {"GetSession", "GetAll"}) {
    SCOPED_TRACE(member);
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    MainLoop loop(MainLoop::Mode::virtualTime);
    test::LogindStub stub(loop, bus.address);
    ASSERT_TRUE(stub.ready);
    stub.active = false;  // told once the state is read
    stub.silent = {member};
    auto events = LogindSystemEvents::make(loop, {.busAddress = bus.address});
    std::vector<Event> seen;
    std::vector<std::string> unavailable;
    events->onEvent = [&](Event e) { seen.push_back(e); };
    events->onUnavailable = [&](const std::string& why) { unavailable.push_back(why); };
    const auto asked = [&] {
      return member == "GetSession" ? stub.getSessionCalls : stub.getAllCalls;
    };
    ASSERT_TRUE(loop.runUntil([&] { return asked() == 1; }, 5));
    int expected = 1;
    for (const double wait : {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
      SCOPED_TRACE(wait);
      loop.advance(wait - 0.05);
      loop.runUntil([] { return false; }, 0.05);
      EXPECT_EQ(asked(), expected) << "asked again before the wait ended";
      loop.advance(0.05);
      ++expected;
      ASSERT_TRUE(loop.runUntil([&] { return asked() == expected; }, 5));
    }
    EXPECT_EQ(events->stage(), LogindSystemEvents::Stage::starting);
    EXPECT_TRUE(unavailable.empty());
    EXPECT_TRUE(seen.empty());

    stub.silent.clear();
    loop.advance(30);
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return events->stage() == LogindSystemEvents::Stage::running &&
                 events->holdsSleepInhibitor() && events->holdsShutdownInhibitor();
        },
        5));
    ASSERT_TRUE(loop.runUntil([&] { return !seen.empty(); }, 5));
    EXPECT_EQ(seen, std::vector<Event>{Event::sessionDidResignActive});
    EXPECT_EQ(events->sessionOnConsole(), false);
    EXPECT_TRUE(unavailable.empty());
    events.reset();
  }
}

TEST_F(LogindSystemEventsTest, WithoutBusLogindOrSessionNothingIsFollowed) {
  struct Case {
    const char* name;
    bool busExists;
    bool stub;
    bool session;
  };
  for (const Case& c : {Case{"no bus", false, false, false}, Case{"no logind", true, false, false},
                        Case{"no session", true, true, false}}) {
    SCOPED_TRACE(c.name);
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    unavailable.clear();
    seen.clear();
    stub = c.stub ? std::make_unique<test::LogindStub>(loop, bus.address, c.session) : nullptr;
    events = LogindSystemEvents::make(
        loop, {.busAddress = c.busExists ? bus.address : "unix:path=/nonexistent/bus"});
    events->onEvent = [this](Event e) { seen.push_back(e); };
    events->onUnavailable = [this](const std::string& why) { unavailable.push_back(why); };
    ASSERT_TRUE(loop.runUntil([&] { return !unavailable.empty(); }, 5));
    settle();
    EXPECT_EQ(unavailable.size(), 1u);
    EXPECT_NE(unavailable[0].find("not followed"), std::string::npos) << unavailable[0];
    EXPECT_EQ(events->stage(), LogindSystemEvents::Stage::unavailable);
    EXPECT_EQ(events->sessionOnConsole(), std::nullopt);
    EXPECT_FALSE(events->screenLocked());
    EXPECT_FALSE(events->holdsSleepInhibitor());
    if (stub) {
      EXPECT_TRUE(stub->locks.empty());
    }
    EXPECT_TRUE(seen.empty());
    events.reset();
    stub.reset();
  }
}

// A system bus that takes the connection and never answers (wedged): the
// events are not followed, and letting them go does not wait for the bus.
TEST(LogindWedgedBus, ReleasingTheEventsDoesNotWaitForTheBus) {
  WedgedBus wedged("pivra-wedged-logind");
  ASSERT_TRUE(wedged.ready);
  MainLoop loop;
  auto events = LogindSystemEvents::make(loop, {.busAddress = wedged.address()});
  loop.runUntil([] { return false; }, 0.2);
  EXPECT_NE(events->stage(), LogindSystemEvents::Stage::running);
  const auto started = std::chrono::steady_clock::now();
  events.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("released in %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, std::chrono::seconds(10)) << "the release waited for the wedged bus";
}

TEST_F(LogindSystemEventsTest, AnOwnerDroppingItInsideTheSleepNoticeIsSafe) {
  startRunning();
  events->onEvent = [this](Event) {
    ready = events->holdSleep();
    events.reset();
  };
  stub->emitManager("PrepareForSleep", true);
  ASSERT_TRUE(loop.runUntil([&] { return !events; }, 5));
  ready();  // its owner is gone: nothing happens
  EXPECT_TRUE(
      loop.runUntil([&] { return stub->held("sleep") == 0 && stub->held("shutdown") == 0; }, 5));
}

}  // namespace
}  // namespace kiv
