/*
 * Drives the keyboard controller on a virtual clock and compares the exact events it posts.
 * Fixture stands in for the ports: the sink appends to a vector, clock and timers come from one
 * MainLoop, and permission and physical modifiers are plain fields a test sets. A test applies a
 * snapshot, advances the loop and drains the vector with take(), so an expected list covers just
 * the time since the last drain. The port sink tests at the end skip the controller and feed
 * events straight into a sink over simulated input.
 */
#include "input/HeldKeyboardController.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/input/SimulatedInputEvents.h"

namespace kiv {
namespace {

using K = KivPhysicalKey;
using Event = HeldKeyboardController::Event;
using Type = Event::Type;
using ErrorKind = HeldKeyboardController::KeyboardError::Kind;
namespace F = ModifierFlag;

}  // namespace
// Has to stay in kiv itself, outside the unnamed namespaces: gtest finds PrintTo by
// argument-dependent lookup, which does not look into those. The stream is gtest's, so hex is
// switched back to decimal.
void PrintTo(const HeldKeyboardController::Event& e, std::ostream* os) {
  *os << "{key " << rawValue(e.key) << " type " << int(e.type) << (e.down ? " down" : " up")
      << " flags 0x" << std::hex << e.flags << std::dec << (e.isRepeat ? " repeat}" : "}");
}
namespace {

// The flags are the whole modifier state the event should carry, so a letter typed under Shift is
// down(K::a, F::shift).
Event down(K key, ModifierFlags flags = 0) {
  return {key, Type::keyDown, true, flags, false};
}
Event up(K key, ModifierFlags flags = 0) {
  return {key, Type::keyUp, false, flags, false};
}
Event repeat(K key, ModifierFlags flags = 0) {
  return {key, Type::keyDown, true, flags, true};
}
// For a modifier the flags are the state after the change, so pressing left Shift alone already
// carries F::shift.
Event flagsDown(K key, ModifierFlags flags) {
  return {key, Type::flagsChanged, true, flags, false};
}
// Also the state after the change: 0 when the last modifier goes, but still F::shift for left
// Shift while right Shift is down.
Event flagsUp(K key, ModifierFlags flags) {
  return {key, Type::flagsChanged, false, flags, false};
}

// The ports capture this, so a Fixture must not move. The controller is declared last and so
// destroyed first, while the loop and the vectors its callbacks use still exist.
struct Fixture {
  MainLoop loop{MainLoop::Mode::virtualTime};
  std::vector<Event> events;
  bool permitted = true;
  ModifierFlags physical = 0;
  int failNextSends = 0;  // the next n sink calls throw
  std::vector<std::string> errors;
  std::unique_ptr<HeldKeyboardController> controller;

  // With schedule false the after port stays empty, so no timer runs and an expired lease can only
  // be noticed by the next snapshot.
  explicit Fixture(bool schedule = true) {
    HeldKeyboardController::Ports ports;
    ports.eventSink = [this](const Event& e) {
      // A failing send is not recorded, so expected lists leave it out. The count drops before the
      // throw, which lets the releases after a failure go through once it reaches 0.
      if (failNextSends > 0) {
        --failNextSends;
        throw HeldKeyboardController::KeyboardError(ErrorKind::eventCreation);
      }
      events.push_back(e);
    };
    ports.clock = [this] { return loop.uptime(); };
    ports.permissionCheck = [this] { return permitted; };
    ports.physicalModifierFlags = [this] { return physical; };
    if (schedule) {
      ports.after = [this](double s, std::function<void()> fn) { return loop.after(s, fn); };
    }
    controller = std::make_unique<HeldKeyboardController>(ports);
    controller->onError = [this](const std::exception& e) { errors.push_back(e.what()); };
  }
  // A snapshot is the full set of held keys, not a change: {a, b} followed by {a} releases b.
  void apply(std::vector<K> keys) { controller->applySnapshot(keys); }
  std::vector<Event> take() { return std::exchange(events, {}); }
  // The snapshot's error kind, or none.
  std::optional<ErrorKind> errorOf(std::vector<K> keys) {
    try {
      apply(keys);
    } catch (const HeldKeyboardController::KeyboardError& e) {
      return e.kind();
    }
    return std::nullopt;
  }
};

TEST(HeldKeyboardController, InvalidSnapshotsReleaseEverythingFirst) {
  // 108 keys plus the first 21 again make 129. When a key is added to the list, the ASSERT below
  // fails and the 21 has to change with it.
  std::vector<K> tooMany(kAllKivPhysicalKeys.begin(), kAllKivPhysicalKeys.end());
  tooMany.insert(tooMany.end(), kAllKivPhysicalKeys.begin(), kAllKivPhysicalKeys.begin() + 21);
  ASSERT_EQ(tooMany.size(), 129u);
  for (const auto& keys : {tooMany, std::vector<K>{K::a, K::b, K::a}}) {
    Fixture f;
    f.apply({K::leftShift, K::c});
    f.take();
    EXPECT_EQ(f.errorOf(keys), ErrorKind::invalidSnapshot);
    EXPECT_EQ(f.take(), (std::vector<Event>{up(K::c, F::shift), flagsUp(K::leftShift, 0)}));
    EXPECT_TRUE(f.controller->held().empty());
    EXPECT_FALSE(f.controller->schedulerRunning());
  }
  EXPECT_EQ(std::string(HeldKeyboardController::KeyboardError(ErrorKind::invalidSnapshot).what()),
            "The remote keyboard state was invalid. Release the keys and try again.");
}

TEST(HeldKeyboardController, ShiftedKeyRepeatsAfterDelayThenAtInterval) {
  Fixture f;
  f.apply({K::leftShift, K::a});
  EXPECT_EQ(f.take(),
            (std::vector<Event>{flagsDown(K::leftShift, F::shift), down(K::a, F::shift)}));
  // Stops at 0.449 s, just short of the 0.45 s delay. The next advance ends at 0.451 s, before a
  // second repeat is due at 0.485 s.
  f.loop.advance(0.449);
  EXPECT_TRUE(f.take().empty());
  f.loop.advance(0.002);
  EXPECT_EQ(f.take(), (std::vector<Event>{repeat(K::a, F::shift)}));
  // The phone renews every 0.3 s: repeats keep coming every 0.035 s, a's schedule untouched.
  for (int i = 0; i < 10; ++i) {
    f.loop.advance(0.3);
    f.apply({K::leftShift, K::a});
  }
  auto events = f.take();
  // 3.0 / 0.035 is about 85.7, so 84 to 87 repeats pass, whichever way the ends of the window
  // fall. If each snapshot restarted the 0.45 s delay, one every 0.3 s would leave no repeats at
  // all.
  EXPECT_NEAR(static_cast<double>(events.size()), 3.0 / 0.035, 2.0);
  for (const auto& e : events) EXPECT_EQ(e, repeat(K::a, F::shift));
  EXPECT_TRUE(f.errors.empty());
}

TEST(HeldKeyboardController, LatestRepeatableKeyRepeatsAndHandsBack) {
  Fixture f;
  f.apply({K::a});
  f.loop.advance(0.2);
  // b goes down at 0.2 s, so its first repeat is due at 0.65 s; the two advances below stop at
  // 0.64 s and 0.66 s.
  f.apply({K::a, K::b});
  EXPECT_EQ(f.take(), (std::vector<Event>{down(K::a), down(K::b)}));
  EXPECT_EQ(f.controller->repeatingKey(), K::b);
  f.loop.advance(0.44);
  EXPECT_TRUE(f.take().empty());  // a would have repeated at 0.45 from its own press
  f.loop.advance(0.02);
  EXPECT_EQ(f.take(), (std::vector<Event>{repeat(K::b)}));
  // Letting go of b hands the turn to a with a full new delay counted from 0.66 s, so its repeat
  // is due at 1.11 s and the checks fall at 1.109 s and 1.111 s.
  f.apply({K::a});
  EXPECT_EQ(f.take(), (std::vector<Event>{up(K::b)}));
  f.loop.advance(0.449);
  EXPECT_TRUE(f.take().empty());
  f.loop.advance(0.002);
  EXPECT_EQ(f.take(), (std::vector<Event>{repeat(K::a)}));

  // A modifier joining does not restart a's schedule; a's repeats now carry it.
  f.apply({K::a, K::leftCommand});
  EXPECT_EQ(f.take(), (std::vector<Event>{flagsDown(K::leftCommand, F::command)}));
  f.loop.advance(0.036);
  EXPECT_EQ(f.take(), (std::vector<Event>{repeat(K::a, F::command)}));
}

TEST(HeldKeyboardController, KeyFlagsAndKeysThatNeverRepeat) {
  struct Row {
    const char* checks;
    K key;
    ModifierFlags flags;
    bool repeats;
  };
  const Row rows[] = {
      {"Escape is pressed once", K::escape, 0, false},
      {"F5 carries Fn and never repeats", K::f5, F::function, false},
      {"Clear carries the numeric-pad flag and never repeats", K::numpadClear, F::numericPad,
       false},
      {"Home carries Fn and repeats", K::home, F::function, true},
      {"an arrow carries Fn and numeric pad", K::arrowLeft, F::function | F::numericPad, true},
      {"a letter carries nothing", K::q, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    // Option must show up in every expected event while the numeric-pad bit must not, so Escape
    // comes out with F::option alone.
    f.physical = F::option | F::numericPad;  // only the modifier bits of the own keyboard count
    f.apply({row.key});
    f.loop.advance(0.46);  // just past the first repeat
    std::vector<Event> expected{down(row.key, row.flags | F::option)};
    if (row.repeats) expected.push_back(repeat(row.key, row.flags | F::option));
    EXPECT_EQ(f.take(), expected);
  }
}

TEST(HeldKeyboardController, ReleaseOrderOrdinaryKeysFirstThenModifiersByCode) {
  Fixture f;
  // Presses send the modifiers first and then keep the snapshot's order, b before a. Releases
  // ignore that order and go by key code, a (0) before b (11).
  f.apply({K::b, K::a, K::leftShift, K::rightShift});
  EXPECT_EQ(f.take(), (std::vector<Event>{flagsDown(K::leftShift, F::shift),
                                          flagsDown(K::rightShift, F::shift), down(K::b, F::shift),
                                          down(K::a, F::shift)}));
  f.controller->releaseAll();
  EXPECT_EQ(f.take(),
            (std::vector<Event>{up(K::a, F::shift), up(K::b, F::shift),
                                flagsUp(K::leftShift, F::shift), flagsUp(K::rightShift, 0)}));
}

TEST(HeldKeyboardController, LeaseRunsOutSilently) {
  Fixture f;
  // Escape never repeats, so the 0.9 s lease can run out without repeats mixing into the expected
  // list.
  f.apply({K::escape, K::leftControl});
  f.take();
  f.loop.advance(0.899);
  EXPECT_TRUE(f.take().empty());
  f.loop.advance(0.003);
  EXPECT_EQ(f.take(), (std::vector<Event>{up(K::escape, F::control), flagsUp(K::leftControl, 0)}));
  EXPECT_TRUE(f.errors.empty());
  EXPECT_FALSE(f.controller->schedulerRunning());
  EXPECT_FALSE(f.controller->leaseDeadline());
}

TEST(HeldKeyboardController, LateSnapshotAfterExpiredLeasePressesAgain) {
  Fixture f(/*schedule=*/false);  // no task: the expiry is found by the snapshot
  f.apply({K::a});
  f.take();
  f.loop.advance(1.0);
  f.apply({K::a});
  EXPECT_EQ(f.take(), (std::vector<Event>{up(K::a), down(K::a)}));
  // Both deadlines count from the late snapshot, 1.0 s into the test, and not from the first
  // press, whose lease ended 0.1 s earlier.
  EXPECT_EQ(f.controller->leaseDeadline(), f.loop.uptime() + 0.9);
  EXPECT_EQ(f.controller->nextRepeat(), f.loop.uptime() + 0.45);
}

TEST(HeldKeyboardController, LostPermissionReleasesAndReports) {
  Fixture f;
  f.apply({K::leftOption, K::z});
  f.take();
  f.loop.advance(0.05);
  f.permitted = false;
  // No snapshot arrives here, so the scheduled check has to notice the loss within 0.1 s. It then
  // goes to onError, whereas a snapshot applied without permission throws to its caller, as below.
  f.loop.advance(0.1);
  EXPECT_EQ(f.take(), (std::vector<Event>{up(K::z, F::option), flagsUp(K::leftOption, 0)}));
  EXPECT_EQ(f.errors, (std::vector<std::string>{
                          "Enable Accessibility for Pivra Companion to control this computer."}));
  EXPECT_EQ(f.errorOf({K::z}), ErrorKind::accessibility);
  EXPECT_TRUE(f.take().empty());
}

TEST(HeldKeyboardController, EmptySnapshotReleasesAndStopsTheTask) {
  Fixture f;
  f.apply({K::a, K::b});
  f.take();
  f.apply({});
  EXPECT_EQ(f.take(), (std::vector<Event>{up(K::a), up(K::b)}));
  EXPECT_FALSE(f.controller->schedulerRunning());
  EXPECT_FALSE(f.controller->repeatingKey());
  f.loop.advance(2);
  EXPECT_TRUE(f.take().empty());
}

TEST(HeldKeyboardController, SinkFailuresLeaveNothingHeld) {
  {
    SCOPED_TRACE("a failed press releases the keys already down and is thrown");
    Fixture f;
    f.apply({K::leftShift});
    f.take();
    f.failNextSends = 1;
    EXPECT_EQ(f.errorOf({K::leftShift, K::a}), ErrorKind::eventCreation);
    // a entered `held` before its event failed, so it is released with the rest.
    EXPECT_EQ(f.take(), (std::vector<Event>{up(K::a, F::shift), flagsUp(K::leftShift, 0)}));
    EXPECT_TRUE(f.controller->held().empty());
  }
  {
    SCOPED_TRACE("a failed release of a modifier releases it once more with the others");
    Fixture f;
    f.apply({K::leftShift, K::a});
    f.take();
    f.failNextSends = 1;
    // The failing send is left Shift's release, so Shift still counts as held: a's release carries
    // F::shift, and Shift itself goes last.
    EXPECT_EQ(f.errorOf({K::a}), ErrorKind::eventCreation);
    EXPECT_EQ(f.take(), (std::vector<Event>{up(K::a, F::shift), flagsUp(K::leftShift, 0)}));
    EXPECT_TRUE(f.controller->held().empty());
  }
  {
    SCOPED_TRACE("failed releases do not stop the others; the last error is reported");
    Fixture f;
    f.apply({K::a, K::b, K::c});
    f.take();
    f.failNextSends = 2;
    f.controller->releaseAll();  // a (0), c (8), b (11): the first two fail
    EXPECT_EQ(f.take(), (std::vector<Event>{up(K::b)}));
    // Two sends failed, yet onError ran only once for the whole releaseAll call.
    EXPECT_EQ(f.errors.size(), 1u);
    EXPECT_TRUE(f.controller->held().empty());
  }
  {
    SCOPED_TRACE("a failed repeat releases and reports");
    Fixture f;
    f.apply({K::a});
    f.take();
    f.failNextSends = 1;
    f.loop.advance(0.46);
    EXPECT_EQ(f.take(), (std::vector<Event>{up(K::a)}));
    EXPECT_EQ(f.errors.size(), 1u);
    EXPECT_FALSE(f.controller->schedulerRunning());
  }
}

TEST(HeldKeyboardController, OwnerMayDropTheControllerInsideOnError) {
  Fixture f;
  f.apply({K::a, K::leftShift});
  // The callback destroys the controller that is calling it, and the onError function with it, so
  // the controller must not touch its own members once the call returns.
  f.controller->onError = [&](const std::exception&) { f.controller.reset(); };
  f.permitted = false;
  f.loop.advance(0.2);
  EXPECT_FALSE(f.controller);
  f.loop.advance(2);  // no timer of the gone controller fires
}

TEST(HeldKeyboardController, PortSinkPostsExplicitDirectionsByKeycode) {
  SimulatedInputEvents sim;
  auto sink = makeKeyboardEventSink(sim.port());
  // A modifier's own flag is left out of its own event, so the port never presses
  // it for the event and lets it go again; other flags pass as they are.
  sink(flagsDown(K::leftShift, F::shift | F::control));
  sink(down(K::a, F::shift));
  // A repeat reaches X as a release and a press, as X's own repeat does.
  sink(repeat(K::a, F::shift));
  sink(flagsUp(K::leftShift, F::shift));
  sink(flagsDown(K::function, F::function));  // X has no Fn key: nothing is posted
  // Five calls give five records, because the repeat makes two and Fn makes none. Keycode 50 is
  // left Shift and 38 is a.
  EXPECT_EQ(sim.take(), (std::vector<RecordedInput>{
                            KeyEvent{50, 0, KeyAction::down, F::control, false},
                            KeyEvent{38, 0, KeyAction::down, F::shift, false},
                            KeyEvent{38, 0, KeyAction::up, F::shift, false},
                            KeyEvent{38, 0, KeyAction::down, F::shift, true},
                            KeyEvent{50, 0, KeyAction::up, 0, false},
                        }));
  sim.state().failNext = SimulatedInputEvents::Kind::key;
  EXPECT_THROW(sink(down(K::a)), HeldKeyboardController::KeyboardError);
}

TEST(HeldKeyboardController, PortSinkLocksCapsLockAndPutsBackTheUsersLock) {
  for (bool userLock : {false, true}) {
    SCOPED_TRACE(userLock ? "user's Caps Lock on" : "user's Caps Lock off");
    SimulatedInputEvents sim;
    sim.state().outsideModifiers = userLock ? F::capsLock : 0;
    auto sink = makeKeyboardEventSink(sim.port());
    sink(flagsDown(K::capsLock, F::capsLock));
    sink(flagsUp(K::capsLock, 0));
    // Default key events with only capsLock set: they ask for a lock state and name no key.
    KeyEvent lock, unlock;
    lock.capsLock = true;
    unlock.capsLock = false;
    // No key goes out: the lock is set while held, and the user's state comes
    // back (already locked: nothing to do either way).
    const std::vector<RecordedInput> expected =
        userLock ? std::vector<RecordedInput>{} : std::vector<RecordedInput>{lock, unlock};
    EXPECT_EQ(sim.take(), expected);
  }
}

}  // namespace
}  // namespace kiv
