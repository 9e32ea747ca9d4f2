#pragma once

// Turns one `KivInput` from the phone into input events posted into the user's
// desktop session: relative, tracked and absolute moves, clicks with automatic
// double- and triple-click counting, a click at a point, scrolling, zooming,
// named keys and shortcuts, text, system keys and bringing applications forward.
// `replaceText` deletes and retypes text for live dictation.
//
// Life: one controller, made by its owner with its ports, for as long as input is
// taken. Its state is the record of the last click (for automatic click counts),
// the scroll and zoom remainders (so slow scrolls are not lost; a scroll
// remainder lasts while scrolls keep coming, a zoom remainder for its gesture)
// and where its last move placed the pointer, to a fraction of a pixel: the
// server keeps whole pixels, so small moves would otherwise be lost or grow to a
// pixel each. The fraction counts while the pointer is still on the pixel the
// move left it on, and is dropped once anything else has moved it.
//
// Thread: the loop thread only. Every port is called synchronously from
// `perform` / `replaceText`; no callback is kept beyond the call.
//
// Coordinates: points of the global desktop space (origin top left, y down), the
// same space the display list gives bounds in. Times: seconds of system uptime
// from the `clock` port. Flags: `ModifierFlag` bits.
//
// Events go out through the input-event port; all events of one call are
// flushed together at its end. Moves ask the server nothing (no round trip)
// unless no pointer location is given; clicks, scrolls, zoom steps, keys and text
// read the modifiers held on the computer's own keyboard (one round trip). Failures are thrown
// as `InputError`; nothing is posted by a failing call except what an earlier step of it already
// posted.
//
// What the Linux desktop receives in place of the macOS shortcuts:
//   commandA/C/V/Z        Control + the keysym a, c, v, z (any layout)
//   missionControl,       a tap of the Super key (the window overview)
//   applicationWindows
//   spaceLeft/spaceRight  Control + Alt + Left / Right (previous / next workspace)
//   commandSpace,         XF86Search (the application launcher's search)
//   system key spotlight
//   media, volume and     XF86AudioPrev/Play/Next, XF86AudioMute/LowerVolume/
//   brightness keys       RaiseVolume, XF86MonBrightnessDown/Up
//   magnify               Control + wheel clicks, one per 0.2 of magnification
//   scroll                wheel clicks (buttons 4/5, 6/7), one per 40 pixels

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input/InputEventPort.h"
#include "protocol/KivInputRecords.h"

namespace kiv {

class InputController {
 public:
  class InputError : public std::exception {
   public:
    enum class Kind {
      unsupportedSystemKey,
      accessibility,
      display,
      textLength,
      application,
      eventCreation,
      modifiersHeld,
      ownWindow,  // the keyboard focus is on one of this program's windows
    };
    explicit InputError(Kind kind);
    // `unsupportedSystemKey` with the sentence that explains why.
    static InputError unsupportedSystemKey(std::string text);

    Kind kind() const { return kind_; }
    // The user's sentence.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    InputError(Kind kind, std::string description);
    Kind kind_;
    std::string description_;
  };

  // Installed applications, by desktop-file ID ("org.gnome.Epiphany.desktop").
  struct Applications {
    // Whether an application with that ID is installed for this user.
    std::function<bool(const std::string& desktopFileID)> isInstalled;
    // Brings it forward, or starts it when it does not run; false when it is
    // not there any more or its program could not be executed. The launch's
    // later outcome is not seen.
    std::function<bool(const std::string& desktopFileID)> launch;
  };

  struct Ports {
    InputEventPort events;
    // The bounds of a display of the display list, or none when it is gone.
    std::function<std::optional<InputRect>(std::uint32_t displayID)> displayBounds;
    // System uptime in seconds.
    std::function<double()> clock;
    // The desktop's double-click interval in seconds; absent: 0.4 s.
    std::function<double()> doubleClickInterval;
    Applications applications;
  };

  // The click remembered for automatic counting; `button` none: no click.
  struct LastClick {
    std::optional<KivMouseButton> button;
    InputPoint location;
    double time = 0;
    ModifierFlags flags = 0;
    int count = 0;
    bool operator==(const LastClick&) const = default;
  };

  static constexpr std::size_t maxTextUnits = 16384;  // UTF-16 units per text
  static constexpr std::size_t chunkUnits = 20;       // UTF-16 units per typed chunk
  static constexpr int maxReplaceDeletions = 400;
  static constexpr double clickSlop = 5;                // points
  static constexpr double scrollPixelsPerClick = 40;    // pixels per wheel click
  static constexpr double magnificationPerClick = 0.2;  // magnification per zoom click
  static constexpr double scrollGestureGap = 0.5;  // seconds without scrolling that end a gesture
  static constexpr double defaultDoubleClickInterval = 0.4;

  explicit InputController(Ports ports);

  // Carries out one input on the display `displayID`, with `flags` (the held
  // keys' modifiers) and the modifiers held on the computer's own keyboard on its
  // events. `leftButtonHeld`: the held-pointer controller's button is down, so
  // moves are drags. `location`: where the pointer is, when the caller knows;
  // otherwise the real pointer is read. Returns the point the pointer was placed
  // at for move, moveTracked, moveAbsolute and clickAt; none otherwise and for
  // ignored moves. Throws InputError.
  std::optional<InputPoint> perform(const KivInput& input, std::uint32_t displayID,
                                    ModifierFlags flags, bool leftButtonHeld,
                                    std::optional<InputPoint> location);

  // Deletes `deleteCount` characters before the caret with BackSpace, then types
  // `text`. Throws InputError.
  void replaceText(int deleteCount, std::string_view text, ModifierFlags flags);

  // The next click counts as a single click.
  void forgetLastClick();
  // Drops what has not gone out yet (the rest of a text still being typed, and
  // what waits behind it): remote input stopped. True when the rest of a text
  // was dropped.
  bool dropPendingInput();
  const LastClick& lastClick() const { return lastClick_; }
  // The interval within which two clicks make a double click, seconds.
  double doubleClickInterval() const;

  // The desktop-file IDs that stand for an outside application, best first.
  static std::span<const std::string_view> desktopFileIDs(KivAppTarget target);

 private:
  struct Chunks;
  void postClick(KivMouseButton button, ModifierFlags flags, std::optional<std::int64_t> count,
                 InputPoint point);
  void typeText(std::string_view text, bool submit, ModifierFlags flags,
                std::vector<KeyEvent> before);
  void postKey(const KeyEvent& event);
  void performKey(KivKey key, ModifierFlags flags);
  void performSystemKey(KivSystemKey key, ModifierFlags flags);
  void performActivate(KivAppTarget target);
  void scroll(double dx, double dy, ModifierFlags flags);
  void magnify(KivGesturePhase phase, double amount, ModifierFlags flags);
  void postWheel(int upButton, int downButton, int clicks, ModifierFlags flags);

  Ports ports_;
  LastClick lastClick_;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  std::optional<double> lastScroll_;  // when the last scroll came
  double zoomRemainder_ = 0;
  std::optional<InputPoint> placed_;  // where the last move put the pointer, unrounded
};

std::string_view description(InputController::InputError::Kind kind);

// Extra flags a physical key's own events carry: Fn for F1-F19, Home, End, Page
// Up/Down and Forward Delete; numeric pad for the keypad keys; both for the
// arrows; none for every other key.
ModifierFlags keyFlags(KivPhysicalKey key);

}  // namespace kiv
