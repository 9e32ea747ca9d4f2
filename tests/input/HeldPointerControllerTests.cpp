/*
 * Checks the held left button on a virtual clock: a test applies pointer states, advances the loop
 * and compares the presses and releases that reach a recording sink. The tests read the button as
 * one of three states: down while the hold is renewed, up, and locked after the 0.9 s lease ran
 * out, when presses are ignored until a release comes. The last test feeds the port sink directly,
 * without a controller.
 */
#include "input/HeldPointerController.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/input/SimulatedInputEvents.h"

namespace kiv {

void PrintTo(const HeldPointerController::Event& e, std::ostream* os) {
  *os << (e.type == HeldPointerController::Event::Type::leftMouseDown ? "{down" : "{up")
      << " flags 0x" << std::hex << e.flags << std::dec;
  // A missing location means the event goes wherever the pointer is, so nothing is printed for it.
  if (e.location) *os << " at " << e.location->x << "," << e.location->y;
  *os << "}";
}

namespace {

using Event = HeldPointerController::Event;
using Type = Event::Type;
using ErrorKind = HeldPointerController::PointerError::Kind;
namespace F = ModifierFlag;

Event down(ModifierFlags flags, std::optional<InputPoint> at) {
  return {Type::leftMouseDown, flags, at};
}
Event up(ModifierFlags flags, std::optional<InputPoint> at) {
  return {Type::leftMouseUp, flags, at};
}

// The controller goes last so that it is destroyed before the loop and the vectors its ports refer
// to.
struct Fixture {
  MainLoop loop{MainLoop::Mode::virtualTime};
  std::vector<Event> events;
  bool permitted = true;
  bool failNext = false;
  std::vector<std::string> errors;
  std::unique_ptr<HeldPointerController> controller;

  explicit Fixture(bool schedule = true) {
    HeldPointerController::Ports ports;
    ports.eventSink = [this](const Event& e) {
      // The flag is cleared before the throw, so just one send fails and the release that follows
      // it is recorded.
      if (std::exchange(failNext, false)) {
        throw HeldPointerController::PointerError(ErrorKind::eventCreation);
      }
      events.push_back(e);
    };
    ports.clock = [this] { return loop.uptime(); };
    ports.permissionCheck = [this] { return permitted; };
    if (schedule) {
      ports.after = [this](double s, std::function<void()> fn) { return loop.after(s, fn); };
    }
    controller = std::make_unique<HeldPointerController>(ports);
    controller->onError = [this](const std::exception& e) { errors.push_back(e.what()); };
  }
  // Serves both for the first press and for renewing a hold; a renewal may leave the location out.
  void press(std::optional<InputPoint> at = std::nullopt, ModifierFlags flags = 0) {
    controller->applyPointerState(true, flags, at);
  }
  void releaseState() { controller->applyPointerState(false, 0, std::nullopt); }
  std::vector<Event> take() { return std::exchange(events, {}); }
  // The state as one word: up, down or locked.
  std::string state() const {
    // A locked button is already up, so isDown is asked first and requiresRelease only tells the
    // two kinds of up apart.
    if (controller->isDown()) return "down";
    return controller->requiresRelease() ? "locked" : "up";
  }
};

TEST(HeldPointerController, RenewedHoldPostsOnePressAndReleasesWhereTheDragEnded) {
  Fixture f;
  f.press(InputPoint{100, 200}, F::shift);
  EXPECT_EQ(f.take(), (std::vector<Event>{down(F::shift, InputPoint{100, 200})}));
  // Six renewals 0.5 s apart hold the button for 3 s, well past the 0.9 s lease, because each one
  // extends it.
  for (int i = 0; i < 6; ++i) {
    f.loop.advance(0.5);
    f.press(std::nullopt, F::shift);
  }
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(f.state(), "down");
  // Drags posted by the input controller move the remembered location.
  f.controller->latestLocation = InputPoint{300, 250};
  f.controller->latestLocation = InputPoint{320, 260};
  f.controller->currentModifierFlags = [] { return F::command; };
  // The release takes its flags from currentModifierFlags and its point from latestLocation. The 0
  // flags and missing location of the release state are not used, nor is the Shift of the press.
  f.releaseState();
  EXPECT_EQ(f.take(), (std::vector<Event>{up(F::command, InputPoint{320, 260})}));
  EXPECT_EQ(f.state(), "up");
  EXPECT_FALSE(f.controller->latestLocation);
  EXPECT_FALSE(f.controller->schedulerRunning());
}

TEST(HeldPointerController, WithoutLocationBothEventsGoWhereThePointerIs) {
  Fixture f;
  f.press();
  f.releaseState();
  EXPECT_EQ(f.take(), (std::vector<Event>{down(0, std::nullopt), up(0, std::nullopt)}));
}

TEST(HeldPointerController, ExpiredLeaseLocksUntilAReleaseState) {
  Fixture f;
  f.press(InputPoint{5, 5});
  f.take();
  f.loop.advance(0.85);
  EXPECT_EQ(f.state(), "down");
  f.loop.advance(0.15);  // the lease ended at 0.9; the check at 1.0 finds it
  EXPECT_EQ(f.take(), (std::vector<Event>{up(0, InputPoint{5, 5})}));
  EXPECT_EQ(f.state(), "locked");
  EXPECT_TRUE(f.errors.empty());
  // The lock swallows this press: no event goes out and the lock stays. The release state after it
  // unlocks without an event, as the button came up when the lease ended.
  f.press(InputPoint{6, 6});
  f.loop.advance(0.3);
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(f.state(), "locked");
  f.releaseState();
  EXPECT_EQ(f.state(), "up");
  EXPECT_TRUE(f.take().empty());
  f.press(InputPoint{7, 7});
  EXPECT_EQ(f.take(), (std::vector<Event>{down(0, InputPoint{7, 7})}));
}

TEST(HeldPointerController, LatePressAfterExpiryReleasesAndLocks) {
  Fixture f(/*schedule=*/false);
  f.press(InputPoint{1, 2});
  f.take();
  f.loop.advance(0.95);
  // No timer runs, so this press at 0.95 s is what finds the lease over. It posts the release at
  // the old point {1, 2} and is itself dropped, where the keyboard controller would press again.
  f.press(InputPoint{3, 4});
  EXPECT_EQ(f.take(), (std::vector<Event>{up(0, InputPoint{1, 2})}));
  EXPECT_EQ(f.state(), "locked");
  // `release` from the owner unlocks too.
  f.controller->release();
  EXPECT_EQ(f.state(), "up");
}

TEST(HeldPointerController, LostPermission) {
  Fixture f;
  f.press(InputPoint{9, 9});
  f.take();
  f.loop.advance(0.25);
  f.permitted = false;
  f.loop.advance(0.1);
  EXPECT_EQ(f.take(), (std::vector<Event>{up(0, InputPoint{9, 9})}));
  EXPECT_EQ(f.errors, (std::vector<std::string>{
                          "Enable Accessibility for Pivra Companion to control this computer."}));
  // Lost permission leaves the button up and not locked, so the next press is tried and fails on
  // the permission itself.
  EXPECT_EQ(f.state(), "up");
  try {
    f.press(InputPoint{1, 1});
    ADD_FAILURE() << "a press without permission must fail";
  } catch (const HeldPointerController::PointerError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::accessibility);
  }
  EXPECT_TRUE(f.take().empty());
}

TEST(HeldPointerController, FailedPressComesUpAtOnceAndThrows) {
  Fixture f;
  f.failNext = true;
  EXPECT_THROW(f.press(InputPoint{1, 1}), HeldPointerController::PointerError);
  // The down was never recorded, yet an up is still sent to the same point, and nothing stays
  // scheduled.
  EXPECT_EQ(f.take(), (std::vector<Event>{up(0, InputPoint{1, 1})}));
  EXPECT_EQ(f.state(), "up");
  EXPECT_FALSE(f.controller->schedulerRunning());
}

TEST(HeldPointerController, ReleaseWhileUpPostsNothingAndForgetsTheLocation) {
  Fixture f;
  f.controller->latestLocation = InputPoint{1, 1};
  f.controller->release();
  EXPECT_TRUE(f.take().empty());
  EXPECT_FALSE(f.controller->latestLocation);
}

TEST(HeldPointerController, OwnerMayDropTheControllerInsideOnError) {
  Fixture f;
  f.press(InputPoint{1, 1});
  // The callback deletes its own caller. The long advance at the end would run a timer still bound
  // to the gone controller.
  f.controller->onError = [&](const std::exception&) { f.controller.reset(); };
  f.permitted = false;
  f.loop.advance(0.2);
  EXPECT_FALSE(f.controller);
  f.loop.advance(1);
}

TEST(HeldPointerController, PortSinkMovesThenPostsTheButton) {
  SimulatedInputEvents sim;
  auto sink = makePointerEventSink(sim.port());
  // A location is posted as a motion of its own ahead of the button; without one, just the button
  // event goes out.
  sink(down(F::shift, InputPoint{10, 20}));
  sink(up(0, std::nullopt));
  EXPECT_EQ(sim.take(), (std::vector<RecordedInput>{
                            PointerMotion{{10, 20}, false},
                            PointerButtonEvent{PointerButton::left, true, F::shift},
                            PointerButtonEvent{PointerButton::left, false, 0},
                        }));
  // A failed move before a button-up still lets the button come up, and reports.
  sim.state().failNext = SimulatedInputEvents::Kind::move;
  EXPECT_THROW(sink(up(0, InputPoint{1, 1})), HeldPointerController::PointerError);
  EXPECT_EQ(sim.take(), (std::vector<RecordedInput>{
                            PointerButtonEvent{PointerButton::left, false, 0},
                        }));
}

}  // namespace
}  // namespace kiv
