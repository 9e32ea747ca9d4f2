#pragma once

// The left mouse button held down across messages, for dragging. The phone sends a
// press state while the user drags (renewed within 0.9 s) and a release state
// when the drag ends; one button-down goes out when the hold starts and one
// button-up when it ends. A hold lives under a 0.9 s lease checked every 0.1 s:
// when the phone stops renewing it, or the permission to post input is lost, the
// controller lets go by itself and then ignores press states until the phone has
// sent a release.
//
// Life: up (isDown false, requiresRelease false) -> down (lease and check timer
// running) through a press state; down -> up through a release state, `release`,
// a lost permission (reported to `onError`) or a failed press; down -> locked
// (isDown false, requiresRelease true) when the lease runs out; locked -> up
// through a release state or `release`. The owner keeps `latestLocation` at the
// last point a drag posted, so the button comes up where the drag ended.
//
// Thread: the loop thread only. Times are seconds from the `clock` port (system
// uptime); the check timer runs on the loop's continuous clock. Locations are
// points of the global desktop space. The check timer's handle is a member, so it
// never fires after the controller is gone; the controller may be destroyed from
// inside its callbacks.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/InputEventPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class HeldPointerController {
 public:
  class PointerError : public std::exception {
   public:
    enum class Kind { accessibility, eventCreation };
    explicit PointerError(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Kind kind_;
    std::string description_;
  };

  struct Event {
    enum class Type : std::uint8_t { leftMouseDown = 1, leftMouseUp = 2 };
    Type type = Type::leftMouseDown;
    ModifierFlags flags = 0;
    std::optional<InputPoint> location;  // none: where the real pointer is
    bool operator==(const Event&) const = default;
  };

  // Posts one button event; signals failure by throwing.
  using EventSink = std::function<void(const Event&)>;
  using Timer = std::function<MainLoop::Handle(double seconds, std::function<void()> fn)>;

  struct Ports {
    EventSink eventSink;
    std::function<double()> clock;  // seconds of system uptime
    std::function<bool()> permissionCheck;
    Timer after;  // absent: no lease check of its own
  };

  static constexpr double leaseSeconds = 0.9;
  static constexpr double checkSeconds = 0.1;

  explicit HeldPointerController(Ports ports);
  HeldPointerController(const HeldPointerController&) = delete;
  HeldPointerController& operator=(const HeldPointerController&) = delete;

  // A press (down) or release state from the phone. `flags` are the modifiers for
  // the button-down; `location` where the pointer is, when known. Throws
  // PointerError or the sink's error.
  void applyPointerState(bool down, ModifierFlags flags, std::optional<InputPoint> location);
  // Lets the button go if it is down and clears the lock; never throws (a failed
  // button-up goes to `onError`).
  void release();

  bool isDown() const { return isDown_; }
  bool requiresRelease() const { return requiresRelease_; }
  std::optional<double> deadline() const { return deadline_; }
  ModifierFlags modifierFlags() const { return modifierFlags_; }
  bool schedulerRunning() const { return scheduler_.has_value(); }
  bool automaticallySchedule() const { return static_cast<bool>(ports_.after); }

  // Where the button is; written by the owner after each drag move.
  std::optional<InputPoint> latestLocation;
  // The modifiers to put on the button-up; absent: those of the latest press.
  std::function<ModifierFlags()> currentModifierFlags;
  // Failures found outside a call of the phone.
  std::function<void(const std::exception&)> onError;

 private:
  void report(const std::exception& error);
  void startScheduler();
  void cancelScheduler();
  void check(std::uint64_t generation);

  Ports ports_;
  bool isDown_ = false;
  std::optional<double> deadline_;
  bool requiresRelease_ = false;
  ModifierFlags modifierFlags_ = 0;
  std::optional<MainLoop::Handle> scheduler_;
  std::uint64_t schedulerGeneration_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string_view description(HeldPointerController::PointerError::Kind kind);

// The sink that posts through the input-event port: the pointer goes to the
// event's location (when it has one), then the left button goes down or up there,
// flushed at once. Throws eventCreation when the port cannot post.
HeldPointerController::EventSink makePointerEventSink(InputEventPort port);

}  // namespace kiv
