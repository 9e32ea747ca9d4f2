#pragma once

// The input-event port: pointer motion, buttons and keys posted into the user's
// X session as if they came from a device. One port, filled by the XTest backend
// (XTestEventPort) or by the recording simulation (SimulatedInputEvents).
//
// Coordinates are points of the global desktop space: origin at the top left of
// the X screen's root window, y growing downwards (on X one point is one pixel).
//
// Modifiers travel as flags in the bit values the phone and the held keyboard use
// (`ModifierFlag`). X keeps one modifier state for the whole server, so the
// backend makes the modifiers an event's flags name take effect around that event
// and releases them right after; modifiers already down (held through this port,
// or on the computer's own keyboard) are not pressed again. No modifier pressed
// for one event is ever left down, on any path. Caps Lock, numeric pad and Fn bits
// are carried but never pressed (X has no Fn modifier; Caps Lock is a lock).
//
// Keys name either a position (an X keycode, 8-255, layout independent) or a
// symbol (an X keysym, found on the current layout or typed through a spare key).
//
// Thread: the loop thread. Outcomes: an operation returns false when its events
// could not be posted (the server is gone, or no key can produce a symbol); the
// caller reports that as an event that could not be created. Events are buffered
// until `flush`, which sends them to the server without waiting for an answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/geometry/DesktopGeometry.h"

namespace kiv {

using ModifierFlags = std::uint64_t;

namespace ModifierFlag {
constexpr ModifierFlags capsLock = 0x10000;
constexpr ModifierFlags shift = 0x20000;
constexpr ModifierFlags control = 0x40000;
constexpr ModifierFlags option = 0x80000;
constexpr ModifierFlags command = 0x100000;
constexpr ModifierFlags numericPad = 0x200000;
constexpr ModifierFlags function = 0x800000;
// Every modifier of a keyboard, as the shared flags rule masks them.
constexpr ModifierFlags allModifiers = 0x9F0000;
}  // namespace ModifierFlag

using InputPoint = DesktopPoint;
// A rectangle of the global desktop space; maxX and maxY lie just outside it.
using InputRect = DesktopRect;

// X pointer buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
namespace PointerButton {
constexpr int left = 1;
constexpr int right = 3;
constexpr int wheelUp = 4;
constexpr int wheelDown = 5;
constexpr int wheelLeft = 6;
constexpr int wheelRight = 7;
}  // namespace PointerButton

// The pointer goes to `point`. `dragging`: the left button is held (X knows that
// already; recorded for the reader).
struct PointerMotion {
  InputPoint point;
  bool dragging = false;
  bool operator==(const PointerMotion&) const = default;
};

// One click of `button` at `point` (the pointer goes there first; where the
// pointer is when absent): `count` 1 to 3 is the click's place
// in a double or triple click. X clients count clicks by their timing, so the
// backend posts as many quick clicks as the receiver needs to see that count:
// one when `continues` (the caller found it follows the previous click within the
// double-click interval, so the receiver counts it on), else `count`.
struct PointerClick {
  int button = PointerButton::left;
  int count = 1;
  ModifierFlags flags = 0;
  bool continues = false;
  std::optional<InputPoint> point = std::nullopt;
  bool operator==(const PointerClick&) const = default;
};

// A button going down or up on its own (held button, wheel clicks).
struct PointerButtonEvent {
  int button = PointerButton::left;
  bool down = true;
  ModifierFlags flags = 0;
  bool operator==(const PointerButtonEvent&) const = default;
};

// One keyboard event with an explicit direction; `tap` is a down and an up with
// the same flags.
enum class KeyAction : std::uint8_t { down, up, tap };

struct KeyEvent {
  std::uint8_t keycode = 0;  // a position; 0 when `keysym` names the key
  std::uint32_t keysym = 0;  // a symbol, used when keycode is 0
  KeyAction action = KeyAction::tap;
  ModifierFlags flags = 0;
  bool isRepeat = false;  // an automatic repeat of a held key
  // A keypad key that must give what it gives with Num Lock on (a digit, the
  // decimal point) whatever the Num Lock and Shift state: where the key itself
  // would not give it, the backend posts it on a spare carrying that symbol
  // (no lock is changed).
  bool numLockLevel = false;
  // Present: no key goes out; Caps Lock is locked (true) or unlocked (false),
  // in order with the other events.
  std::optional<bool> capsLock = std::nullopt;
  bool operator==(const KeyEvent&) const = default;
};

// Why a text taken earlier (its request already answered) stopped before all
// of it was typed as sent.
enum class TextStop : std::uint8_t {
  // Another keymap was loaded while keys of the text were still unread by the
  // application, and on it some of those keys type other characters.
  layoutChanged,
  // The application in front stopped reading its keys.
  unanswered,
  // One of this program's windows took the keyboard focus (the rest was
  // dropped: its keys would have operated that window).
  ownWindowFocused,
};
std::string description(TextStop stop);

struct InputEventPort {
  // Whether events can be posted at all (an X server with XTest is there).
  std::function<bool()> available;
  // The real pointer position (asks the server and waits), or none when it
  // cannot be read.
  std::function<std::optional<InputPoint>()> pointerLocation;
  // Modifiers now down on the server that this port did not press (the
  // computer's own keyboard, a locked Caps Lock). Asks the server and waits.
  std::function<ModifierFlags()> outsideModifiers;
  // Posting. Each returns false when the events could not be posted; then none
  // of the modifiers it pressed is left down.
  std::function<bool(const PointerMotion&)> move;
  std::function<bool(const PointerClick&)> click;
  std::function<bool(const PointerButtonEvent&)> button;
  std::function<bool(const KeyEvent&)> key;
  // Types these symbols in order, exactly, whatever the Shift and Caps Lock
  // state: a Shift held through this port is lifted around the text, and what
  // the layout cannot give in the state of the computer's own keyboard goes on
  // a spare key. The other modifiers of `flags` are in effect.
  // Every key of the chunk is planned before anything is posted.
  std::function<bool(std::span<const std::uint32_t> keysyms, ModifierFlags flags)> typeText;
  // Whether a symbol can be typed at all (on the layout, or a spare key exists).
  std::function<bool(std::uint32_t keysym)> canType;
  // Sends the buffered events to the server now; called once per message.
  std::function<void()> flush;
  // Drops every posting still waiting to go out (the rest of a text that waits
  // for spares or for the keymap, and what waits behind it); what went out
  // stays. True when the rest of a text was among what was dropped. Absent:
  // nothing ever waits.
  std::function<bool()> dropPending;
  // Sets who is told, on the loop thread and never from inside a call of this
  // port, when a text stops after `typeText` took it (TextStop). Absent: a
  // text taken is never stopped.
  std::function<void(std::function<void(TextStop)>)> setTextStopHandler;
};

}  // namespace kiv
