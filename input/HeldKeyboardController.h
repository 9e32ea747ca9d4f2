#pragma once

// Physical keys the phone holds down on the computer, as on a real keyboard. The
// phone sends the whole set of keys it holds whenever it changes and at least
// every 0.9 s; `applySnapshot` presses and releases keys so that the held set
// equals the latest list. Modifiers go out as flags-changed events, other keys as
// key-down and key-up events; every event names its direction explicitly. The
// most recently pressed repeatable key repeats 0.45 s after its press and then
// every 0.035 s.
//
// Life: idle (nothing held) -> holding (keys down, lease set, wake timer running)
// through a non-empty snapshot; each snapshot renews the lease to 0.9 s after its
// arrival. Holding -> idle through `releaseAll`, an empty snapshot, a snapshot
// error, the lease running out or a lost permission (found by `tick`). Whatever
// happens, nothing stays held: `held` is empty after every release.
//
// Thread: the loop thread only. Times are seconds from the `clock` port (system
// uptime); the wake timer sleeps on the loop's continuous clock. The controller
// lives as long as its owner; its timer handle is a member, so nothing fires after
// it is gone, and it may be destroyed from inside any of its callbacks.
//
// Errors: a snapshot's failure is thrown (KeyboardError, or the sink's own error)
// after everything was released; failures found by the controller itself (a
// failed repeat, a lost permission, a failed release) go to `onError` after
// everything was released. A lease that runs out is no error.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/input/InputEventPort.h"
#include "platform/loop/MainLoop.h"
#include "protocol/KivInputRecords.h"

namespace kiv {

class HeldKeyboardController {
 public:
  class KeyboardError : public std::exception {
   public:
    enum class Kind { invalidSnapshot, accessibility, eventCreation };
    explicit KeyboardError(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Kind kind_;
    std::string description_;
  };

  // One keyboard event. `type` follows the flags-changed model: modifiers change
  // the flags, other keys go down and up. `down` is the key's direction in every
  // case, so the poster never guesses it from the flags.
  struct Event {
    enum class Type : std::uint8_t { keyDown = 10, keyUp = 11, flagsChanged = 12 };
    KivPhysicalKey key = KivPhysicalKey::a;
    Type type = Type::keyDown;
    bool down = true;
    ModifierFlags flags = 0;
    bool isRepeat = false;
    bool operator==(const Event&) const = default;
  };

  // Posts one event; signals failure by throwing (KeyboardError::eventCreation or
  // its own error).
  using EventSink = std::function<void(const Event&)>;
  // Runs `fn` once after `seconds` on the continuous clock; the handle cancels it.
  using Timer = std::function<MainLoop::Handle(double seconds, std::function<void()> fn)>;

  struct Ports {
    EventSink eventSink;
    // Seconds of system uptime.
    std::function<double()> clock;
    // Whether input may be posted at all.
    std::function<bool()> permissionCheck;
    // The modifiers held on the computer's own keyboard.
    std::function<ModifierFlags()> physicalModifierFlags;
    // Absent: no wake timer of its own (the owner calls `tick`).
    Timer after;
  };

  static constexpr std::size_t maxSnapshotKeys = 128;
  static constexpr double leaseSeconds = 0.9;
  static constexpr double firstRepeatSeconds = 0.45;
  static constexpr double repeatIntervalSeconds = 0.035;
  static constexpr double maxWakeSeconds = 0.1;

  explicit HeldKeyboardController(Ports ports);
  HeldKeyboardController(const HeldKeyboardController&) = delete;
  HeldKeyboardController& operator=(const HeldKeyboardController&) = delete;

  // Makes the held set equal `keys` (the phone's complete list). Throws
  // KeyboardError or the sink's error, after releasing everything.
  void applySnapshot(std::span<const KivPhysicalKey> keys);
  // Releases every held key and clears all state; never throws.
  void releaseAll();
  // The OR of the flags of the held modifier keys.
  ModifierFlags heldModifierFlags() const;
  // One lease and repeat check; run by the wake timer.
  void tick();

  const std::set<KivPhysicalKey>& held() const { return held_; }
  const std::vector<KivPhysicalKey>& pressOrder() const { return pressOrder_; }
  std::optional<double> leaseDeadline() const { return leaseDeadline_; }
  std::optional<KivPhysicalKey> repeatingKey() const { return repeatingKey_; }
  std::optional<double> nextRepeat() const { return nextRepeat_; }
  bool automaticallySchedule() const { return static_cast<bool>(ports_.after); }
  bool schedulerRunning() const { return scheduler_.has_value(); }

  // Failures found outside a call of the phone.
  std::function<void(const std::exception&)> onError;

  // The modifier flag of a modifier key (codes 54-63), or none for other keys.
  static std::optional<ModifierFlags> modifierFlag(KivPhysicalKey key);
  // Whether a held key repeats: not Escape, the modifiers, Clear and F1-F19.
  static bool repeats(KivPhysicalKey key);

 private:
  ModifierFlags flagsFor(KivPhysicalKey key) const;
  void send(KivPhysicalKey key, Event::Type type, bool down, bool isRepeat = false);
  void report(const std::exception& error);
  void startScheduler();
  void cancelScheduler();
  void scheduleWake();
  void wake(std::uint64_t generation);

  Ports ports_;
  std::set<KivPhysicalKey> held_;  // ascending key code
  std::vector<KivPhysicalKey> pressOrder_;
  std::optional<double> leaseDeadline_;
  std::optional<KivPhysicalKey> repeatingKey_;
  std::optional<double> nextRepeat_;
  std::optional<MainLoop::Handle> scheduler_;  // present while the wake task runs
  std::uint64_t schedulerGeneration_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string_view description(HeldKeyboardController::KeyboardError::Kind kind);

// The sink that posts through the input-event port: one key event by X keycode
// with the event's direction, flushed at once. A key without an X keycode (Fn)
// and Clear only change the flags and post nothing. Caps Lock, a lock on X,
// held means locked: the lock is set when it goes down (unless the user had it
// on already) and the user's own state is put back when it is let go (on every
// way out, `releaseAll` included); no key event goes out for it. Throws
// eventCreation when the port cannot post.
HeldKeyboardController::EventSink makeKeyboardEventSink(InputEventPort port);

}  // namespace kiv
