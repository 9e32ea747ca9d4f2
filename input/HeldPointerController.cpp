/*
 * Holds the left button down for a remote user as long as down states keep arriving: each accepted
 * one renews a lease, and a timer that re-arms itself checks lease and permission in between. A
 * press ends through release, which stops the timer and posts the button-up at the latest known
 * location. After a lease has run out, further down states are ignored until release runs again,
 * normally through an up state. The sink at the end turns the events into port calls.
 */
#include "input/HeldPointerController.h"

#include <utility>

namespace kiv {

using Error = HeldPointerController::PointerError;

std::string_view description(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::accessibility:
      return "Enable Accessibility for Pivra Companion to control this computer.";
    case Error::Kind::eventCreation:
      return "The X server could not create a pointer event. The remote mouse button was released.";
  }
  return {};
}

HeldPointerController::PointerError::PointerError(Kind kind)
    : kind_(kind), description_(kiv::description(kind)) {}

HeldPointerController::HeldPointerController(Ports ports) : ports_(std::move(ports)) {}

void HeldPointerController::report(const std::exception& error) {
  if (auto handler = onError) handler(error);
}

void HeldPointerController::release() {
  cancelScheduler();
  deadline_.reset();
  requiresRelease_ = false;
  if (!isDown_) {
    latestLocation.reset();
    return;
  }
  // Cleared before the sink runs, so a nested call to release finds nothing held and posts no
  // second button-up.
  isDown_ = false;
  ModifierFlags flags = modifierFlags_;
  if (auto current = currentModifierFlags) flags = current();
  modifierFlags_ = 0;
  auto location = std::exchange(latestLocation, std::nullopt);
  std::weak_ptr<int> alive = life_;
  try {
    auto sink = ports_.eventSink;
    if (!sink) throw PointerError(PointerError::Kind::eventCreation);
    sink(Event{Event::Type::leftMouseUp, flags, location});
  } catch (const std::exception& error) {
    if (!alive.expired()) report(error);
  }
}

void HeldPointerController::applyPointerState(bool down, ModifierFlags flags,
                                              std::optional<InputPoint> location) {
  if (!down) {
    release();
    return;
  }
  std::weak_ptr<int> alive = life_;
  if (ports_.permissionCheck && !ports_.permissionCheck()) {
    release();
    throw PointerError(PointerError::Kind::accessibility);
  }
  const double now = ports_.clock();
  if (deadline_ && now >= *deadline_) {
    release();
    if (alive.expired()) return;
    // Set after release, which clears it; in the other order the next down state would press
    // again.
    requiresRelease_ = true;
    return;
  }
  if (requiresRelease_) return;

  modifierFlags_ = flags;
  if (location) latestLocation = location;
  if (!isDown_) {
    isDown_ = true;
    try {
      auto sink = ports_.eventSink;
      if (!sink) throw PointerError(PointerError::Kind::eventCreation);
      sink(Event{Event::Type::leftMouseDown, flags, latestLocation});
    } catch (...) {
      auto failure = std::current_exception();
      // isDown_ is already true here, so release posts a button-up even though the press reported
      // a failure, in case it got through.
      if (!alive.expired()) release();
      std::rethrow_exception(failure);
    }
    if (alive.expired()) return;
  }
  deadline_ = now + leaseSeconds;
  startScheduler();
}

void HeldPointerController::startScheduler() {
  if (!ports_.after || scheduler_) return;
  const std::uint64_t generation = ++schedulerGeneration_;
  scheduler_ = ports_.after(checkSeconds, [this, generation] { check(generation); });
}

void HeldPointerController::cancelScheduler() {
  // A callback left from an earlier timer then fails the comparison in check, even when a new
  // timer is already running.
  ++schedulerGeneration_;
  scheduler_.reset();
}

void HeldPointerController::check(std::uint64_t generation) {
  if (generation != schedulerGeneration_ || !scheduler_) return;
  if (!isDown_) {
    cancelScheduler();
    return;
  }
  std::weak_ptr<int> alive = life_;
  if (ports_.permissionCheck && !ports_.permissionCheck()) {
    release();
    if (!alive.expired()) report(PointerError(PointerError::Kind::accessibility));
    return;
  }
  if (!deadline_ || *deadline_ <= ports_.clock()) {
    release();
    if (alive.expired()) return;
    requiresRelease_ = true;
    return;
  }
  // The generation stays the same, so a later cancel also stops this callback.
  scheduler_ = ports_.after(checkSeconds, [this, generation] { check(generation); });
}

HeldPointerController::EventSink makePointerEventSink(InputEventPort port) {
  return [port = std::move(port)](const HeldPointerController::Event& event) {
    if (!port.button) throw Error(Error::Kind::eventCreation);
    const bool down = event.type == HeldPointerController::Event::Type::leftMouseDown;
    // A button-up ends a drag, so the move there is part of it; the button still
    // comes up when that move fails.
    const bool moved =
        !event.location || (port.move && port.move(PointerMotion{*event.location, !down}));
    bool posted = moved;
    if (moved || !down) {
      // When the move before a button-up failed, the button is still let go, but posted becomes
      // false and the caller gets eventCreation.
      posted = port.button(PointerButtonEvent{PointerButton::left, down, event.flags}) && moved;
    }
    if (port.flush) port.flush();
    if (!posted) throw Error(Error::Kind::eventCreation);
  };
}

}  // namespace kiv
