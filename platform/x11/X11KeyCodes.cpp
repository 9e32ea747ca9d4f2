/*
 * Maps physical keys to X keycodes, and characters to keysyms and back. A key goes through a table
 * built at compile time and then a fixed offset; characters are converted by arithmetic, with tab
 * and return handled apart. Nothing here asks the X server or keeps state, and input without a
 * counterpart gives an empty optional.
 */
#include "platform/x11/X11KeyCodes.h"

#include <array>

namespace kiv {

namespace {

// macOS key code (the physical key's value) to Linux evdev code; 0 where no key.
constexpr std::array<std::uint16_t, 127> kEvdevByMacCode = [] {
  // Zero-filled, so an index not set below reads as no key. Index 0 is itself a real key; only the
  // stored value 0 means none.
  std::array<std::uint16_t, 127> t{};
  auto set = [&t](int mac, int evdev) { t[mac] = static_cast<std::uint16_t>(evdev); };
  // Letters and digits.
  set(0, 30), set(1, 31), set(2, 32), set(3, 33), set(4, 35), set(5, 34), set(6, 44);
  set(7, 45), set(8, 46), set(9, 47), set(11, 48), set(12, 16), set(13, 17), set(14, 18);
  set(15, 19), set(16, 21), set(17, 20), set(18, 2), set(19, 3), set(20, 4), set(21, 5);
  set(22, 7), set(23, 6), set(24, 13), set(25, 10), set(26, 8), set(27, 12), set(28, 9);
  set(29, 11), set(30, 27), set(31, 24), set(32, 22), set(33, 26), set(34, 23), set(35, 25);
  set(36, 28), set(37, 38), set(38, 36), set(39, 40), set(40, 37), set(41, 39), set(42, 43);
  set(43, 51), set(44, 53), set(45, 49), set(46, 50), set(47, 52), set(48, 15), set(49, 57);
  set(50, 41), set(51, 14), set(53, 1);
  // Modifiers: Command is the Super (Meta) key, Option is Alt.
  set(54, 126), set(55, 125), set(56, 42), set(57, 58), set(58, 56), set(59, 29);
  set(60, 54), set(61, 100), set(62, 97);
  // Function keys F13-F19 and the numeric pad (Clear sits where Num Lock is).
  set(64, 187), set(65, 83), set(67, 55), set(69, 78), set(71, 69), set(75, 98), set(76, 96);
  set(78, 74), set(79, 188), set(80, 189), set(81, 117), set(82, 82), set(83, 79), set(84, 80);
  set(85, 81), set(86, 75), set(87, 76), set(88, 77), set(89, 71), set(91, 72), set(92, 73);
  // F1-F12, navigation and arrows.
  set(96, 63), set(97, 64), set(98, 65), set(99, 61), set(100, 66), set(101, 67), set(103, 87);
  set(105, 183), set(106, 186), set(107, 184), set(109, 68), set(111, 88), set(113, 185);
  set(115, 102), set(116, 104), set(117, 111), set(118, 62), set(119, 107), set(120, 60);
  set(121, 109), set(122, 59), set(123, 105), set(124, 106), set(125, 108), set(126, 103);
  return t;
}();

}  // namespace

std::optional<std::uint8_t> x11Keycode(KivPhysicalKey key) {
  auto code = rawValue(key);
  if (code >= kEvdevByMacCode.size() || kEvdevByMacCode[code] == 0) return std::nullopt;
  // X keycodes on evdev are the evdev code plus 8: key 0 holds 30 and gives 38. The sum is an int,
  // so the range check sees it before it is narrowed.
  auto x = kEvdevByMacCode[code] + 8;
  if (x > 255) return std::nullopt;
  return static_cast<std::uint8_t>(x);
}

std::optional<std::uint32_t> keysymForCodePoint(char32_t cp) {
  if (cp == U'\t') return Keysym::tab;
  // Both line endings become Return, which codePointForKeysym turns back into a line feed, so a
  // carriage return does not survive the round trip.
  if (cp == U'\n' || cp == U'\r') return Keysym::returnKey;
  // Must follow the tab and line ending checks, as those characters are also below 0x20.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  // Latin-1 keysyms equal their code points (0xE9 stays 0xE9); higher ones get the Unicode offset,
  // so U+20AC becomes 0x010020AC.
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

std::optional<char32_t> codePointForKeysym(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym < 0x100))
    return static_cast<char32_t>(keysym);
  // Starts at 0x100 above the offset because Latin-1 characters use the direct form handled
  // before.
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff)
    return static_cast<char32_t>(keysym - 0x01000000);
  if (keysym == Keysym::returnKey) return U'\n';
  if (keysym == Keysym::tab) return U'\t';
  return std::nullopt;
}

}  // namespace kiv
