/*
 * Converts the remote-control enumerations and the input acts to and from JSON. Enumerations with
 * a text form go through tables of names, while physical keys travel as numbers and are checked
 * against a code table built at compile time. One list of case codings describes the input
 * alternatives, and writing, reading and naming a case all use it, so the directions cannot drift
 * apart. The readers build on the FromRawValue functions, and the writers on rawValue. There is no
 * mutable shared state, but tables, enumerators and variant alternatives must keep the same order.
 */
#include "protocol/KivInputRecords.h"

#include <cstddef>

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

// Raw value texts in declaration order, indexed by the enumeration's value.
constexpr std::array<std::string_view, 2> kMouseButtonNames = {"left", "right"};
// These texts are the wire form, so changing one changes what peers can read, even if the
// enumerator keeps its name.
constexpr std::array<std::string_view, 3> kGesturePhaseNames = {"began", "changed", "ended"};
constexpr std::array<std::string_view, 3> kAppTargetNames = {"codex", "claude", "safari"};
// Runs parallel to kAppTargetNames: KivAppTarget::safari has value 2 and picks entry 2 in both
// tables. A new target needs an entry at the same position in each.
constexpr std::array<std::string_view, 3> kAppTargetBundleIDs = {
    "com.openai.codex", "com.anthropic.claudefordesktop", "com.apple.Safari"};
// The position is the only link to KivKey. Inserting a name in the middle shifts every later key,
// and a list shorter than the array size still compiles, with empty texts at the end, so
// enumerator, name and size have to change together.
constexpr std::array<std::string_view, 18> kKeyNames = {"enter",
                                                        "escape",
                                                        "tab",
                                                        "backspace",
                                                        "arrowUp",
                                                        "arrowDown",
                                                        "arrowLeft",
                                                        "arrowRight",
                                                        "commandA",
                                                        "commandC",
                                                        "commandV",
                                                        "commandZ",
                                                        "missionControl",
                                                        "applicationWindows",
                                                        "spaceLeft",
                                                        "spaceRight",
                                                        "commandSpace",
                                                        "space"};
// "missionControl" also stands in kKeyNames. The tables are separate, so the same text means value
// 2 here and value 12 there, and the type being read decides which applies.
constexpr std::array<std::string_view, 12> kSystemKeyNames = {
    "brightnessDown", "brightnessUp", "missionControl", "spotlight", "dictation",  "focus",
    "previousTrack",  "playPause",    "nextTrack",      "mute",      "volumeDown", "volumeUp"};

}  // namespace

// The extern declaration in the header gives this const array external linkage; without it a
// namespace-scope const would be private to this translation unit.
const std::array<KivSystemKey, 12> kAllKivSystemKeys = {
    KivSystemKey::brightnessDown, KivSystemKey::brightnessUp, KivSystemKey::missionControl,
    KivSystemKey::spotlight,      KivSystemKey::dictation,    KivSystemKey::focus,
    KivSystemKey::previousTrack,  KivSystemKey::playPause,    KivSystemKey::nextTrack,
    KivSystemKey::mute,           KivSystemKey::volumeDown,   KivSystemKey::volumeUp};

// Written out by hand because C++ offers no plain way to list an enumeration's cases. Nothing here
// compares it with the enumeration, so a new key has to be added in both places.
const std::array<KivKey, 18> kAllKivKeys = {KivKey::enter,
                                            KivKey::escape,
                                            KivKey::tab,
                                            KivKey::backspace,
                                            KivKey::arrowUp,
                                            KivKey::arrowDown,
                                            KivKey::arrowLeft,
                                            KivKey::arrowRight,
                                            KivKey::commandA,
                                            KivKey::commandC,
                                            KivKey::commandV,
                                            KivKey::commandZ,
                                            KivKey::missionControl,
                                            KivKey::applicationWindows,
                                            KivKey::spaceLeft,
                                            KivKey::spaceRight,
                                            KivKey::commandSpace,
                                            KivKey::space};

namespace {

using PK = KivPhysicalKey;

// Ascending key code.
constexpr std::array<KivPhysicalKey, 108> kPhysicalKeys = {PK::a,
                                                           PK::s,
                                                           PK::d,
                                                           PK::f,
                                                           PK::h,
                                                           PK::g,
                                                           PK::z,
                                                           PK::x,
                                                           PK::c,
                                                           PK::v,
                                                           PK::b,
                                                           PK::q,
                                                           PK::w,
                                                           PK::e,
                                                           PK::r,
                                                           PK::y,
                                                           PK::t,
                                                           PK::digit1,
                                                           PK::digit2,
                                                           PK::digit3,
                                                           PK::digit4,
                                                           PK::digit6,
                                                           PK::digit5,
                                                           PK::equal,
                                                           PK::digit9,
                                                           PK::digit7,
                                                           PK::minus,
                                                           PK::digit8,
                                                           PK::digit0,
                                                           PK::rightBracket,
                                                           PK::o,
                                                           PK::u,
                                                           PK::leftBracket,
                                                           PK::i,
                                                           PK::p,
                                                           PK::returnKey,
                                                           PK::l,
                                                           PK::j,
                                                           PK::quote,
                                                           PK::k,
                                                           PK::semicolon,
                                                           PK::backslash,
                                                           PK::comma,
                                                           PK::slash,
                                                           PK::n,
                                                           PK::m,
                                                           PK::period,
                                                           PK::tab,
                                                           PK::space,
                                                           PK::grave,
                                                           PK::delete_,
                                                           PK::escape,
                                                           PK::rightCommand,
                                                           PK::leftCommand,
                                                           PK::leftShift,
                                                           PK::capsLock,
                                                           PK::leftOption,
                                                           PK::leftControl,
                                                           PK::rightShift,
                                                           PK::rightOption,
                                                           PK::rightControl,
                                                           PK::function,
                                                           PK::f17,
                                                           PK::numpadDecimal,
                                                           PK::numpadMultiply,
                                                           PK::numpadPlus,
                                                           PK::numpadClear,
                                                           PK::numpadDivide,
                                                           PK::numpadEnter,
                                                           PK::numpadMinus,
                                                           PK::f18,
                                                           PK::f19,
                                                           PK::numpadEquals,
                                                           PK::numpad0,
                                                           PK::numpad1,
                                                           PK::numpad2,
                                                           PK::numpad3,
                                                           PK::numpad4,
                                                           PK::numpad5,
                                                           PK::numpad6,
                                                           PK::numpad7,
                                                           PK::numpad8,
                                                           PK::numpad9,
                                                           PK::f5,
                                                           PK::f6,
                                                           PK::f7,
                                                           PK::f3,
                                                           PK::f8,
                                                           PK::f9,
                                                           PK::f11,
                                                           PK::f13,
                                                           PK::f16,
                                                           PK::f14,
                                                           PK::f10,
                                                           PK::f12,
                                                           PK::f15,
                                                           PK::home,
                                                           PK::pageUp,
                                                           PK::forwardDelete,
                                                           PK::f4,
                                                           PK::end,
                                                           PK::f2,
                                                           PK::pageDown,
                                                           PK::f1,
                                                           PK::arrowLeft,
                                                           PK::arrowRight,
                                                           PK::arrowDown,
                                                           PK::arrowUp};

// Sets the size of the look-up table and the limit for incoming codes. It is the code of arrowUp,
// the last key in the list, and ascendingCodes() stops the build if the two differ.
constexpr std::uint16_t kHighestKeyCode = 126;
// Cannot be mistaken for a real index, since the 108 keys use 0 to 107. It also sets the limit for
// one-byte entries: a list long enough to reach index 255 would need a wider type.
constexpr std::uint8_t kNoKey = 0xFF;

// For each code 0...126, the index of its key in kPhysicalKeys, or kNoKey.
constexpr std::array<std::uint8_t, kHighestKeyCode + 1> kKeyIndexByCode = [] {
  // Braces zero the table, but zero is a valid index, that of key a, so the next step has to
  // overwrite it.
  std::array<std::uint8_t, kHighestKeyCode + 1> table{};
  // Codes that no key claims, such as 10, keep this marker after the second loop.
  for (auto& entry : table) entry = kNoKey;
  // Inverts the list, from position to code into code to position. Because 10 is a gap, b with
  // code 11 sits at position 10, so table[11] becomes 10. The work is done during compilation,
  // where a code beyond the table would be an error and not a stray write.
  for (std::size_t i = 0; i < kPhysicalKeys.size(); ++i) {
    table[rawValue(kPhysicalKeys[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// Proves what the look-up table relies on. Strictly rising codes rule out duplicates, which would
// otherwise overwrite each other's entry. A list shorter than its declared size fails too, because
// the missing entries at the end have code 0, which is not above the code before them.
constexpr bool ascendingCodes() {
  // Starts at 1 because each key is compared with the one before it.
  for (std::size_t i = 1; i < kPhysicalKeys.size(); ++i) {
    if (rawValue(kPhysicalKeys[i - 1]) >= rawValue(kPhysicalKeys[i])) return false;
  }
  // With rising order established, checking the last code alone shows that no code exceeds the
  // table.
  return rawValue(kPhysicalKeys.back()) == kHighestKeyCode;
}
static_assert(ascendingCodes(), "physical keys are listed once each, by ascending code");

}  // namespace

// Publishes the private list under the name declared in the header. The private one has to be
// constexpr so that the index table and the order check can be computed from it at compile time.
const std::array<KivPhysicalKey, 108> kAllKivPhysicalKeys = kPhysicalKeys;

// The text overloads are defined here because their tables are private to this file. The overload
// for KivPhysicalKey is a constexpr cast in the header, which the compile-time table above needs.
std::string_view rawValue(KivMouseButton value) {
  return nameOf(kMouseButtonNames, value);
}
std::string_view rawValue(KivGesturePhase value) {
  return nameOf(kGesturePhaseNames, value);
}
// Gives the short wire name, such as "safari"; bundleIdentifier gives the identifier of the
// application itself.
std::string_view rawValue(KivAppTarget value) {
  return nameOf(kAppTargetNames, value);
}
std::string_view rawValue(KivKey value) {
  return nameOf(kKeyNames, value);
}
std::string_view rawValue(KivSystemKey value) {
  return nameOf(kSystemKeyNames, value);
}

// These converters carry the type in their names because functions that all take a string_view
// cannot be overloaded on return type alone. The distinct names also let the JSON readers pass
// them on without a cast.
std::optional<KivMouseButton> kivMouseButtonFromRawValue(std::string_view raw) {
  return caseNamed<KivMouseButton>(kMouseButtonNames, raw);
}
std::optional<KivGesturePhase> kivGesturePhaseFromRawValue(std::string_view raw) {
  return caseNamed<KivGesturePhase>(kGesturePhaseNames, raw);
}
// Accepts the case name only: "safari" gives a target, while "com.apple.Safari" gives none.
std::optional<KivAppTarget> kivAppTargetFromRawValue(std::string_view raw) {
  return caseNamed<KivAppTarget>(kAppTargetNames, raw);
}
// The enumeration is named explicitly because neither the table of texts nor the raw text reveals
// which type to return.
std::optional<KivKey> kivKeyFromRawValue(std::string_view raw) {
  return caseNamed<KivKey>(kKeyNames, raw);
}
std::optional<KivSystemKey> kivSystemKeyFromRawValue(std::string_view raw) {
  return caseNamed<KivSystemKey>(kSystemKeyNames, raw);
}

// Code 11 finds index 10 and returns b. Code 10 finds the no-key marker and returns none, and 127
// is turned away before the table is touched.
std::optional<KivPhysicalKey> kivPhysicalKeyFromRawValue(std::uint16_t code) {
  // Has to come before the look-up, since operator[] does not check its index and the table ends
  // at 126.
  if (code > kHighestKeyCode) return std::nullopt;
  const std::uint8_t index = kKeyIndexByCode[code];
  // Without this test the marker, 255, would be used as an index into a list of 108 keys.
  if (index == kNoKey) return std::nullopt;
  return kPhysicalKeys[index];
}

// The result is a view of static text, so it stays valid for the life of the program.
std::string_view bundleIdentifier(KivAppTarget target) {
  return nameOf(kAppTargetBundleIDs, target);
}

// ---- JSON --------------------------------------------------------------------

void writeJson(json::JsonWriter& writer, KivMouseButton value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivMouseButton& out) {
  // The assignment happens only once the conversion has returned, so an exception leaves out as it
  // was. The other single-value readers below behave the same way.
  out = readRawText(json, kivMouseButtonFromRawValue);
}
void writeJson(json::JsonWriter& writer, KivGesturePhase value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivGesturePhase& out) {
  out = readRawText(json, kivGesturePhaseFromRawValue);
}
void writeJson(json::JsonWriter& writer, KivAppTarget value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivAppTarget& out) {
  out = readRawText(json, kivAppTargetFromRawValue);
}
void writeJson(json::JsonWriter& writer, KivKey value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivKey& out) {
  // Selects the KivKey meaning of texts that KivSystemKey shares, such as "missionControl" and
  // "escape"-like names that exist only here.
  out = readRawText(json, kivKeyFromRawValue);
}
void writeJson(json::JsonWriter& writer, KivSystemKey value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivSystemKey& out) {
  out = readRawText(json, kivSystemKeyFromRawValue);
}
void writeJson(json::JsonWriter& writer, KivPhysicalKey value) {
  // Sends the key code, not the position in kPhysicalKeys: b goes out as 11 although its index is
  // 10.
  writer.uint64(rawValue(value));
}
void readJson(json::JsonValue json, KivPhysicalKey& out) {
  // The number is taken as the enumeration's 16-bit type and then has to name a listed key. A
  // plain cast would let gap codes such as 10 through as values without an enumerator.
  out = readRawNumber<std::uint16_t>(json, kivPhysicalKeyFromRawValue);
}
void writeJson(json::JsonWriter& writer, const KivHeldKeys& value) {
  // The brackets are written for an empty set too, since an empty array is itself a message: no
  // key is held.
  writer.beginArray();
  // Keeps the order of the keys. The loop works on one contiguous range, whether the keys are
  // stored in place or on the heap.
  for (const KivPhysicalKey key : value) writeJson(writer, key);
  writer.endArray();
}
// Neither the number of keys nor repeated keys are checked here. If an element fails, out keeps
// the keys read before it, so a caller that catches the exception must not use the partial set.
void readJson(json::JsonValue json, KivHeldKeys& out) {
  const auto array = json.array();
  // Tested before clearing, so a value of the wrong kind leaves the previous keys in place.
  if (!array) throwDecodeError("expected an array");
  // push_back appends, so without this the keys of an earlier state would stay held alongside the
  // new ones.
  out.clear();
  for (const json::JsonValue element : *array) {
    // The initial value 0 happens to be key a, but it never reaches the list: readJson either
    // replaces it or throws.
    KivPhysicalKey key{};
    readJson(element, key);
    // The first eight keys stay inside the object. The ninth copies those eight to the heap vector
    // and joins them there.
    out.push_back(key);
  }
}

namespace {

using I = KivInput;

// The cases must follow the order of KivInput::Value, because caseName uses the variant's index as
// a position in this list. Each lambda names the wire fields once and hands them to io, and its
// auto& parameters let the same body serve a const value being written and a mutable one being
// read. "_0" is the key of a value that has no label of its own.
constexpr auto kInputCases = kivCases(
    kivCase<I::Move>("move",
                     [](auto& io, auto& c) {
                       io("dx", c.dx);
                       io("dy", c.dy);
                     }),
    kivCase<I::MoveTracked>("moveTracked",
                            [](auto& io, auto& c) {
                              // The field's type picks the coding: the stream identifier travels
                              // as UUID text and the sequence as an unsigned 64-bit number.
                              io("streamID", c.streamID);
                              io("sequence", c.sequence);
                              io("dx", c.dx);
                              io("dy", c.dy);
                            }),
    kivCase<I::MoveAbsolute>("moveAbsolute",
                             [](auto& io, auto& c) {
                               io("streamID", c.streamID);
                               io("sequence", c.sequence);
                               io("x", c.x);
                               io("y", c.y);
                             }),
    kivCase<I::Click>("click", [](auto& io, auto& c) { io("_0", c.button); }),
    kivCase<I::ClickCounted>("clickCounted",
                             [](auto& io, auto& c) {
                               // Labelled and unlabelled fields can share a case: the button is
                               // under "_0", while the count has its own key.
                               io("_0", c.button);
                               io("count", c.count);
                             }),
    kivCase<I::ClickAt>("clickAt",
                        [](auto& io, auto& c) {
                          io("x", c.x);
                          io("y", c.y);
                        }),
    kivCase<I::Scroll>("scroll",
                       [](auto& io, auto& c) {
                         // Same keys as "move" but another unit, pixels instead of fractions of
                         // the display, so the case name is needed to interpret them.
                         io("dx", c.dx);
                         io("dy", c.dy);
                       }),
    kivCase<I::Text>("text",
                     [](auto& io, auto& c) {
                       io("_0", c.text);
                       io("submit", c.submit);
                     }),
    kivCase<I::Key>("key", [](auto& io, auto& c) { io("_0", c.key); }),
    kivCase<I::Activate>("activate", [](auto& io, auto& c) { io("_0", c.target); }),
    kivCase<I::ActivateInstalledApp>("activateInstalledApp",
                                     [](auto& io, auto& c) { io("bundleID", c.bundleID); }),
    kivCase<I::KeyboardState>("keyboardState", [](auto& io, auto& c) { io("_0", c.keys); }),
    kivCase<I::ReleaseKeys>("releaseKeys", kivNoFields),
    kivCase<I::PointerState>("pointerState", [](auto& io, auto& c) { io("_0", c.down); }),
    kivCase<I::SystemKey>("systemKey", [](auto& io, auto& c) { io("_0", c.key); }),
    kivCase<I::Dictation>("dictation", [](auto& io, auto& c) { io("_0", c.command); }),
    kivCase<I::Magnify>("magnify", [](auto& io, auto& c) {
      // The phase is written as its text, for example "changed", through the enumeration's own
      // overload.
      io("_0", c.phase);
      io("amount", c.amount);
    }));

}  // namespace

std::string_view caseName(const KivInput& input) {
  // The case list is a tuple, which cannot be indexed at run time, so its entries are unpacked and
  // their names gathered in an array first. A KeyboardState is alternative 11 and yields the entry
  // at position 11, "keyboardState".
  return std::apply(
      [&](const auto&... coding) {
        const std::array<std::string_view, sizeof...(coding)> names = {coding.wireName...};
        const std::size_t index = input.value.index();
        // A variant left without a value by an exception reports an index beyond the array, and
        // then the name is empty. The array is local, but the returned view refers to the name's
        // characters, not to the array.
        return index < names.size() ? names[index] : std::string_view();
      },
      kInputCases);
}

void writeJson(json::JsonWriter& writer, const KivInput& value) {
  writeCases(writer, value.value, kInputCases);
}
void readJson(json::JsonValue json, KivInput& out) {
  // Fills the variant directly, so the case found in the JSON decides which alternative out holds
  // afterwards.
  readCases(json, out.value, kInputCases);
}

}  // namespace kiv
