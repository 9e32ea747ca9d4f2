#include "input/HeldKeyboardController.h"

#include <algorithm>
#include <memory>

#include "input/InputController.h"
#include "input/PhysicalKeyMap.h"
#include "platform/x11/keyboard/X11KeyCodes.h"

namespace kiv {

namespace {

// A deadline counts as reached a microsecond early: the wake-up timer runs on the
// continuous clock and the deadline is in uptime, so converting between the two can
// land the wake a rounding error before it.
bool reached(double now, double deadline) {
  return now >= deadline - 1e-6;
}

using Error = HeldKeyboardController::KeyboardError;
using Type = HeldKeyboardController::Event::Type;

// Ordinary keys first, then modifiers, each group by ascending key code.
std::vector<KivPhysicalKey> inReleaseOrder(std::vector<KivPhysicalKey> keys) {
  std::stable_sort(keys.begin(), keys.end(), [](KivPhysicalKey a, KivPhysicalKey b) {
    bool am = HeldKeyboardController::modifierFlag(a).has_value();
    bool bm = HeldKeyboardController::modifierFlag(b).has_value();
    if (am != bm) return bm;
    return rawValue(a) < rawValue(b);
  });
  return keys;
}

// Keypad keys that type a digit or the decimal point (with Num Lock on, on X).
bool givesDigit(KivPhysicalKey key) {
  switch (key) {
    case KivPhysicalKey::numpad0:
    case KivPhysicalKey::numpad1:
    case KivPhysicalKey::numpad2:
    case KivPhysicalKey::numpad3:
    case KivPhysicalKey::numpad4:
    case KivPhysicalKey::numpad5:
    case KivPhysicalKey::numpad6:
    case KivPhysicalKey::numpad7:
    case KivPhysicalKey::numpad8:
    case KivPhysicalKey::numpad9:
    case KivPhysicalKey::numpadDecimal:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view description(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::invalidSnapshot:
      return "The remote keyboard state was invalid. Release the keys and try again.";
    case Error::Kind::accessibility:
      return "Enable Accessibility for Pivra Companion to control this computer.";
    case Error::Kind::eventCreation:
      return "The X server could not create a keyboard event. Remote keys were released.";
  }
  return {};
}

HeldKeyboardController::KeyboardError::KeyboardError(Kind kind)
    : kind_(kind), description_(kiv::description(kind)) {}

std::optional<ModifierFlags> HeldKeyboardController::modifierFlag(KivPhysicalKey key) {
  switch (key) {
    case KivPhysicalKey::rightCommand:
    case KivPhysicalKey::leftCommand:
      return ModifierFlag::command;
    case KivPhysicalKey::leftShift:
    case KivPhysicalKey::rightShift:
      return ModifierFlag::shift;
    case KivPhysicalKey::capsLock:
      return ModifierFlag::capsLock;
    case KivPhysicalKey::leftOption:
    case KivPhysicalKey::rightOption:
      return ModifierFlag::option;
    case KivPhysicalKey::leftControl:
    case KivPhysicalKey::rightControl:
      return ModifierFlag::control;
    case KivPhysicalKey::function:
      return ModifierFlag::function;
    default:
      return std::nullopt;
  }
}

bool HeldKeyboardController::repeats(KivPhysicalKey key) {
  if (modifierFlag(key)) return false;
  switch (key) {
    case KivPhysicalKey::escape:
    case KivPhysicalKey::numpadClear:
    case KivPhysicalKey::f1:
    case KivPhysicalKey::f2:
    case KivPhysicalKey::f3:
    case KivPhysicalKey::f4:
    case KivPhysicalKey::f5:
    case KivPhysicalKey::f6:
    case KivPhysicalKey::f7:
    case KivPhysicalKey::f8:
    case KivPhysicalKey::f9:
    case KivPhysicalKey::f10:
    case KivPhysicalKey::f11:
    case KivPhysicalKey::f12:
    case KivPhysicalKey::f13:
    case KivPhysicalKey::f14:
    case KivPhysicalKey::f15:
    case KivPhysicalKey::f16:
    case KivPhysicalKey::f17:
    case KivPhysicalKey::f18:
    case KivPhysicalKey::f19:
      return false;
    default:
      return true;
  }
}

HeldKeyboardController::HeldKeyboardController(Ports ports) : ports_(std::move(ports)) {}

ModifierFlags HeldKeyboardController::heldModifierFlags() const {
  ModifierFlags flags = 0;
  for (auto key : held_) flags |= modifierFlag(key).value_or(0);
  return flags;
}

ModifierFlags HeldKeyboardController::flagsFor(KivPhysicalKey key) const {
  ModifierFlags physical = ports_.physicalModifierFlags
                               ? ports_.physicalModifierFlags() & ModifierFlag::allModifiers
                               : 0;
  return heldModifierFlags() | physical | keyFlags(key);
}

void HeldKeyboardController::send(KivPhysicalKey key, Event::Type type, bool down, bool isRepeat) {
  auto sink = ports_.eventSink;
  if (!sink) throw KeyboardError(KeyboardError::Kind::eventCreation);
  sink(Event{key, type, down, flagsFor(key), isRepeat});
}

void HeldKeyboardController::report(const std::exception& error) {
  if (auto handler = onError) handler(error);
}

void HeldKeyboardController::releaseAll() {
  std::weak_ptr<int> alive = life_;
  cancelScheduler();
  leaseDeadline_.reset();
  repeatingKey_.reset();
  nextRepeat_.reset();
  pressOrder_.clear();

  std::exception_ptr kept;
  for (auto key : inReleaseOrder({held_.begin(), held_.end()})) {
    try {
      if (modifierFlag(key)) {
        held_.erase(key);
        send(key, Type::flagsChanged, false);
      } else {
        send(key, Type::keyUp, false);
        held_.erase(key);
      }
    } catch (...) {
      held_.erase(key);
      kept = std::current_exception();
    }
    if (alive.expired()) return;
  }
  held_.clear();
  if (!kept) return;
  try {
    std::rethrow_exception(kept);
  } catch (const std::exception& error) {
    report(error);
  } catch (...) {
  }
}

void HeldKeyboardController::applySnapshot(std::span<const KivPhysicalKey> keys) {
  std::weak_ptr<int> alive = life_;
  const std::set<KivPhysicalKey> wanted(keys.begin(), keys.end());
  if (keys.size() > maxSnapshotKeys || wanted.size() != keys.size()) {
    releaseAll();
    throw KeyboardError(KeyboardError::Kind::invalidSnapshot);
  }
  if (ports_.permissionCheck && !ports_.permissionCheck()) {
    releaseAll();
    throw KeyboardError(KeyboardError::Kind::accessibility);
  }
  const double now = ports_.clock();
  if (leaseDeadline_ && reached(now, *leaseDeadline_)) {
    releaseAll();
    if (alive.expired()) return;
  }

  std::vector<KivPhysicalKey> toRelease;
  for (auto key : held_) {
    if (!wanted.count(key)) toRelease.push_back(key);
  }
  std::vector<KivPhysicalKey> toPress;
  for (auto key : keys) {
    if (!held_.count(key)) toPress.push_back(key);
  }

  // Any failure: everything is released (the failed key once more), then thrown.
  auto failAfterRelease = [&](std::exception_ptr error) {
    if (!alive.expired()) releaseAll();
    std::rethrow_exception(error);
  };

  for (auto key : inReleaseOrder(toRelease)) {
    try {
      if (modifierFlag(key)) {
        held_.erase(key);
        try {
          send(key, Type::flagsChanged, false);
        } catch (...) {
          held_.insert(key);
          throw;
        }
      } else {
        send(key, Type::keyUp, false);
        held_.erase(key);
      }
    } catch (...) {
      failAfterRelease(std::current_exception());
    }
    if (alive.expired()) return;
  }

  for (bool modifiers : {true, false}) {
    for (auto key : toPress) {
      if (modifierFlag(key).has_value() != modifiers) continue;
      held_.insert(key);
      try {
        send(key, modifiers ? Type::flagsChanged : Type::keyDown, true);
      } catch (...) {
        failAfterRelease(std::current_exception());
      }
      if (alive.expired()) return;
    }
  }

  std::erase_if(pressOrder_, [&](KivPhysicalKey key) { return !wanted.count(key); });
  for (auto key : toPress) {
    if (repeats(key)) pressOrder_.push_back(key);
  }
  if (pressOrder_.empty()) {
    repeatingKey_.reset();
    nextRepeat_.reset();
  } else if (pressOrder_.back() != repeatingKey_) {
    repeatingKey_ = pressOrder_.back();
    nextRepeat_ = now + firstRepeatSeconds;
  }

  if (!held_.empty()) {
    leaseDeadline_ = now + leaseSeconds;
    startScheduler();
  } else {
    leaseDeadline_.reset();
    cancelScheduler();
  }
}

void HeldKeyboardController::tick() {
  if (held_.empty()) return;
  std::weak_ptr<int> alive = life_;
  const double now = ports_.clock();
  if (ports_.permissionCheck && !ports_.permissionCheck()) {
    releaseAll();
    if (!alive.expired()) report(KeyboardError(KeyboardError::Kind::accessibility));
    return;
  }
  if (!leaseDeadline_ || reached(now, *leaseDeadline_)) {
    releaseAll();
    return;
  }
  if (repeatingKey_ && nextRepeat_ && reached(now, *nextRepeat_)) {
    try {
      send(*repeatingKey_, Type::keyDown, true, true);
    } catch (...) {
      auto failure = std::current_exception();
      releaseAll();
      if (alive.expired()) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        report(error);
      } catch (...) {
      }
      return;
    }
    if (alive.expired()) return;
    nextRepeat_ = now + repeatIntervalSeconds;
  }
}

void HeldKeyboardController::startScheduler() {
  if (!ports_.after || scheduler_) return;
  ++schedulerGeneration_;
  scheduler_.emplace();
  scheduleWake();
}

void HeldKeyboardController::cancelScheduler() {
  ++schedulerGeneration_;
  scheduler_.reset();
}

void HeldKeyboardController::scheduleWake() {
  if (held_.empty() || !leaseDeadline_) {
    cancelScheduler();
    return;
  }
  const double now = ports_.clock();
  double wakeAt = std::min(now + maxWakeSeconds, *leaseDeadline_);
  if (nextRepeat_) wakeAt = std::min(wakeAt, *nextRepeat_);
  const std::uint64_t generation = schedulerGeneration_;
  scheduler_ =
      ports_.after(std::max(wakeAt - now, 0.001), [this, generation] { wake(generation); });
}

void HeldKeyboardController::wake(std::uint64_t generation) {
  if (generation != schedulerGeneration_ || !scheduler_) return;
  std::weak_ptr<int> alive = life_;
  tick();
  if (alive.expired() || generation != schedulerGeneration_ || !scheduler_) return;
  scheduleWake();
}

HeldKeyboardController::EventSink makeKeyboardEventSink(InputEventPort port) {
  // The Caps Lock state the user had when the phone's Caps Lock went down, while
  // it is held: letting go puts that state back.
  auto userCapsLock = std::make_shared<std::optional<bool>>();
  return [port = std::move(port), userCapsLock](const HeldKeyboardController::Event& event) {
    // Clear has no counterpart on X (its key is Num Lock there): a flag only, as Fn.
    if (event.key == KivPhysicalKey::numpadClear) return;
    auto keycode = x11Keycode(event.key);
    if (!keycode) return;  // Fn: a flag only, X has no key for it
    if (!port.key) throw Error(Error::Kind::eventCreation);
    // A modifier's own event leaves its own flag out: the port would otherwise
    // press that modifier around the event and let it go right after, taking
    // the held key up with it. A same-kind modifier held on the other side is
    // already down through the port, so nothing changes for it.
    ModifierFlags flags = event.flags;
    if (event.type == HeldKeyboardController::Event::Type::flagsChanged) {
      flags &= ~HeldKeyboardController::modifierFlag(event.key).value_or(0);
    }
    KeyEvent key{*keycode, 0, event.down ? KeyAction::down : KeyAction::up, flags, event.isRepeat};
    // The keypad's digits and decimal point give those whatever the Num Lock state.
    key.numLockLevel = givesDigit(event.key);
    // Caps Lock is a lock on X. Held from the phone it means "locked": the lock
    // is set while it is held (whatever it was), and letting go puts back what
    // the user had, on every way out, `releaseAll` included.
    if (event.key == KivPhysicalKey::capsLock) {
      if (event.down == userCapsLock->has_value()) return;
      key = KeyEvent{};
      if (event.down) {
        const bool locked =
            port.outsideModifiers && (port.outsideModifiers() & ModifierFlag::capsLock);
        *userCapsLock = locked;
        if (locked) return;
        key.capsLock = true;
      } else {
        key.capsLock = **userCapsLock;
        userCapsLock->reset();
        if (*key.capsLock) return;
      }
    }
    bool posted = port.key(key);
    if (port.flush) port.flush();
    if (!posted) throw Error(Error::Kind::eventCreation);
  };
}

}  // namespace kiv
