#pragma once

// The phone's remote-control acts (`KivInput`) and the key and pointer enumerations they use.
// Plain values: no state, any thread. Limits (finite numbers, ranges, lengths) are checked by
// message validation after decoding, not here.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/KivDictationRecords.h"
#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

enum class KivMouseButton : std::uint8_t { left, right };

enum class KivGesturePhase : std::uint8_t { began, changed, ended };

// An outside application that the phone can bring to the front by name.
enum class KivAppTarget : std::uint8_t { codex, claude, safari };

// A named key or shortcut.
enum class KivKey : std::uint8_t {
  enter,
  escape,
  tab,
  backspace,
  arrowUp,
  arrowDown,
  arrowLeft,
  arrowRight,
  commandA,
  commandC,
  commandV,
  commandZ,
  missionControl,
  applicationWindows,
  spaceLeft,
  spaceRight,
  commandSpace,
  space,
};

// A system key: brightness, Mission Control, Spotlight, dictation, focus, media and sound keys.
enum class KivSystemKey : std::uint8_t {
  brightnessDown,
  brightnessUp,
  missionControl,
  spotlight,
  dictation,
  focus,
  previousTrack,
  playPause,
  nextTrack,
  mute,
  volumeDown,
  volumeUp,
};

// One physical key of a Mac keyboard; the value is the macOS virtual key code of that key
// (names follow the key positions of the US layout). On the wire it is that number.
enum class KivPhysicalKey : std::uint16_t {
  a = 0,
  s = 1,
  d = 2,
  f = 3,
  h = 4,
  g = 5,
  z = 6,
  x = 7,
  c = 8,
  v = 9,
  b = 11,
  q = 12,
  w = 13,
  e = 14,
  r = 15,
  y = 16,
  t = 17,
  digit1 = 18,
  digit2 = 19,
  digit3 = 20,
  digit4 = 21,
  digit6 = 22,
  digit5 = 23,
  equal = 24,
  digit9 = 25,
  digit7 = 26,
  minus = 27,
  digit8 = 28,
  digit0 = 29,
  rightBracket = 30,
  o = 31,
  u = 32,
  leftBracket = 33,
  i = 34,
  p = 35,
  returnKey = 36,
  l = 37,
  j = 38,
  quote = 39,
  k = 40,
  semicolon = 41,
  backslash = 42,
  comma = 43,
  slash = 44,
  n = 45,
  m = 46,
  period = 47,
  tab = 48,
  space = 49,
  grave = 50,
  delete_ = 51,
  escape = 53,
  rightCommand = 54,
  leftCommand = 55,
  leftShift = 56,
  capsLock = 57,
  leftOption = 58,
  leftControl = 59,
  rightShift = 60,
  rightOption = 61,
  rightControl = 62,
  function = 63,
  f17 = 64,
  numpadDecimal = 65,
  numpadMultiply = 67,
  numpadPlus = 69,
  numpadClear = 71,
  numpadDivide = 75,
  numpadEnter = 76,
  numpadMinus = 78,
  f18 = 79,
  f19 = 80,
  numpadEquals = 81,
  numpad0 = 82,
  numpad1 = 83,
  numpad2 = 84,
  numpad3 = 85,
  numpad4 = 86,
  numpad5 = 87,
  numpad6 = 88,
  numpad7 = 89,
  numpad8 = 91,
  numpad9 = 92,
  f5 = 96,
  f6 = 97,
  f7 = 98,
  f3 = 99,
  f8 = 100,
  f9 = 101,
  f11 = 103,
  f13 = 105,
  f16 = 106,
  f14 = 107,
  f10 = 109,
  f12 = 111,
  f15 = 113,
  home = 115,
  pageUp = 116,
  forwardDelete = 117,
  f4 = 118,
  end = 119,
  f2 = 120,
  pageDown = 121,
  f1 = 122,
  arrowLeft = 123,
  arrowRight = 124,
  arrowDown = 125,
  arrowUp = 126,
};

// Raw values. The text-valued enumerations convert back only from the exact case name.
std::string_view rawValue(KivMouseButton value);
std::string_view rawValue(KivGesturePhase value);
std::string_view rawValue(KivAppTarget value);
std::string_view rawValue(KivKey value);
std::string_view rawValue(KivSystemKey value);
constexpr std::uint16_t rawValue(KivPhysicalKey value) {
  return static_cast<std::uint16_t>(value);
}

std::optional<KivMouseButton> kivMouseButtonFromRawValue(std::string_view raw);
std::optional<KivGesturePhase> kivGesturePhaseFromRawValue(std::string_view raw);
std::optional<KivAppTarget> kivAppTargetFromRawValue(std::string_view raw);
std::optional<KivKey> kivKeyFromRawValue(std::string_view raw);
std::optional<KivSystemKey> kivSystemKeyFromRawValue(std::string_view raw);

// The key for a macOS virtual key code, or none for a code that names no key (19 gaps below 127
// and every code above 126). Constant time: one table look-up.
std::optional<KivPhysicalKey> kivPhysicalKeyFromRawValue(std::uint16_t code);

// The bundle identifier of the application a target names, e.g. "com.apple.Safari".
std::string_view bundleIdentifier(KivAppTarget target);

// Every case, in declaration order (for physical keys that is ascending key code).
extern const std::array<KivSystemKey, 12> kAllKivSystemKeys;
extern const std::array<KivKey, 18> kAllKivKeys;
extern const std::array<KivPhysicalKey, 108> kAllKivPhysicalKeys;

// The keys of a keyboard state, in the phone's order. A phone holds a few keys at a time:
// up to kInline are kept in place, more on the heap (validation allows 128).
class KivHeldKeys {
 public:
  static constexpr std::size_t kInline = 8;

  KivHeldKeys() = default;
  KivHeldKeys(std::initializer_list<KivPhysicalKey> keys) { append(keys); }
  KivHeldKeys(const std::vector<KivPhysicalKey>& keys) { append(keys); }  // NOLINT: implicit

  const KivPhysicalKey* data() const { return size_ <= kInline ? few_.data() : many_.data(); }
  const KivPhysicalKey* begin() const { return data(); }
  const KivPhysicalKey* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    size_ = 0;
    many_.clear();
  }
  void push_back(KivPhysicalKey key) {
    if (size_ < kInline) {
      few_[size_++] = key;
      return;
    }
    if (size_ == kInline) many_.assign(few_.begin(), few_.end());
    many_.push_back(key);
    ++size_;
  }

  bool operator==(const KivHeldKeys& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  void append(std::span<const KivPhysicalKey> keys) {
    for (const KivPhysicalKey key : keys) push_back(key);
  }

  std::array<KivPhysicalKey, kInline> few_{};  // the keys while there are at most kInline
  std::vector<KivPhysicalKey> many_;           // all the keys once there are more
  std::size_t size_ = 0;
};

// One act of remote control asked for by the phone. Relative distances are fractions of the viewed
// display's width (dx) and height (dy), positive right and down; normalised points run from 0 at
// the display's left (top) edge to 1 at its right (bottom) edge; scroll amounts are pixels.
struct KivInput {
  // Relative pointer move.
  struct Move {
    double dx = 0;
    double dy = 0;
    bool operator==(const Move&) const = default;
  };
  // Relative move aimed at the cursor stream `streamID`, numbered by `sequence` (never 0).
  struct MoveTracked {
    Uuid streamID;
    std::uint64_t sequence = 0;
    double dx = 0;
    double dy = 0;
    bool operator==(const MoveTracked&) const = default;
  };
  // Move to a normalised point of the display, tagged like `MoveTracked`.
  struct MoveAbsolute {
    Uuid streamID;
    std::uint64_t sequence = 0;
    double x = 0;
    double y = 0;
    bool operator==(const MoveAbsolute&) const = default;
  };
  // One click at the pointer; the computer counts double and triple clicks itself.
  struct Click {
    KivMouseButton button = KivMouseButton::left;
    bool operator==(const Click&) const = default;
  };
  // One click with the count given by the phone (1 single, 2 double, 3 triple).
  struct ClickCounted {
    KivMouseButton button = KivMouseButton::left;
    std::int64_t count = 1;
    bool operator==(const ClickCounted&) const = default;
  };
  // Move to a normalised point and click the left button there.
  struct ClickAt {
    double x = 0;
    double y = 0;
    bool operator==(const ClickAt&) const = default;
  };
  // Scroll by dx pixels horizontally and dy pixels vertically.
  struct Scroll {
    double dx = 0;
    double dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  // Type the text into the focused element, pressing Return after it when `submit` is true.
  struct Text {
    std::string text;
    bool submit = false;
    bool operator==(const Text&) const = default;
  };
  struct Key {
    KivKey key = KivKey::enter;
    bool operator==(const Key&) const = default;
  };
  struct Activate {
    KivAppTarget target = KivAppTarget::safari;
    bool operator==(const Activate&) const = default;
  };
  // Bring an installed application of the computer's catalog to the front.
  struct ActivateInstalledApp {
    std::string bundleID;
    bool operator==(const ActivateInstalledApp&) const = default;
  };
  // The complete set of keys now held on the phone's keyboard; empty: none is held.
  struct KeyboardState {
    KivHeldKeys keys;
    bool operator==(const KeyboardState&) const = default;
  };
  // Release every key held for the phone.
  struct ReleaseKeys {
    bool operator==(const ReleaseKeys&) const = default;
  };
  // true holds the left button down under a lease; false releases it.
  struct PointerState {
    bool down = false;
    bool operator==(const PointerState&) const = default;
  };
  struct SystemKey {
    KivSystemKey key = KivSystemKey::mute;
    bool operator==(const SystemKey&) const = default;
  };
  struct Dictation {
    KivDictationCommand command;
    bool operator==(const Dictation&) const = default;
  };
  // One step of a pinch gesture: its phase and this step's magnification change.
  struct Magnify {
    KivGesturePhase phase = KivGesturePhase::changed;
    double amount = 0;
    bool operator==(const Magnify&) const = default;
  };

  // The alternatives are in the cases' declaration order.
  using Value = std::variant<Move, MoveTracked, MoveAbsolute, Click, ClickCounted, ClickAt, Scroll,
                             Text, Key, Activate, ActivateInstalledApp, KeyboardState, ReleaseKeys,
                             PointerState, SystemKey, Dictation, Magnify>;

  // Initialised explicitly: the alternatives, being nested, are not yet known to be
  // default-constructible where the variant type is formed.
  Value value = Move{};

  bool operator==(const KivInput&) const = default;
};

// The case's wire name ("move", "keyboardState"...), for logs and tests.
std::string_view caseName(const KivInput& input);

// JSON form: the enumerations are their raw value (a string, or for physical keys a number);
// an input is a one-key object named after its case. Reading throws KivProtocolException.
void writeJson(json::JsonWriter& writer, KivMouseButton value);
void readJson(json::JsonValue json, KivMouseButton& out);
void writeJson(json::JsonWriter& writer, KivGesturePhase value);
void readJson(json::JsonValue json, KivGesturePhase& out);
void writeJson(json::JsonWriter& writer, KivAppTarget value);
void readJson(json::JsonValue json, KivAppTarget& out);
void writeJson(json::JsonWriter& writer, KivKey value);
void readJson(json::JsonValue json, KivKey& out);
void writeJson(json::JsonWriter& writer, KivSystemKey value);
void readJson(json::JsonValue json, KivSystemKey& out);
void writeJson(json::JsonWriter& writer, KivPhysicalKey value);
void readJson(json::JsonValue json, KivPhysicalKey& out);
void writeJson(json::JsonWriter& writer, const KivHeldKeys& value);  // an array of key codes
void readJson(json::JsonValue json, KivHeldKeys& out);
void writeJson(json::JsonWriter& writer, const KivInput& value);
void readJson(json::JsonValue json, KivInput& out);

}  // namespace kiv
