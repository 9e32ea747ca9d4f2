#pragma once

// Pure key tables for X: where a physical key sits (its X keycode, the same on
// every layout: the Linux evdev code + 8), which keysym types a Unicode
// character, and the few keysyms the input code names. No Xlib header: the
// keycodes and keysym values are X's own numbers.

#include <cstdint>
#include <optional>

namespace kiv {

// A physical key of a PC keyboard, by position (names follow the US layout and
// the Linux input event codes); the value is the key's evdev code. Only the keys
// the input code presses are listed.
enum class X11Key : std::uint8_t {
  esc = 1,
  digit1 = 2,
  digit2 = 3,
  digit3 = 4,
  digit4 = 5,
  digit5 = 6,
  digit6 = 7,
  digit7 = 8,
  digit8 = 9,
  digit9 = 10,
  digit0 = 11,
  minus = 12,
  equal = 13,
  backspace = 14,
  tab = 15,
  q = 16,
  w = 17,
  e = 18,
  r = 19,
  t = 20,
  y = 21,
  u = 22,
  i = 23,
  o = 24,
  p = 25,
  leftBrace = 26,
  rightBrace = 27,
  enter = 28,
  leftCtrl = 29,
  a = 30,
  s = 31,
  d = 32,
  f = 33,
  g = 34,
  h = 35,
  j = 36,
  k = 37,
  l = 38,
  semicolon = 39,
  apostrophe = 40,
  grave = 41,
  leftShift = 42,
  backslash = 43,
  z = 44,
  x = 45,
  c = 46,
  v = 47,
  b = 48,
  n = 49,
  m = 50,
  comma = 51,
  dot = 52,
  slash = 53,
  rightShift = 54,
  kpAsterisk = 55,
  leftAlt = 56,
  space = 57,
  capsLock = 58,
  f1 = 59,
  f2 = 60,
  f3 = 61,
  f4 = 62,
  f5 = 63,
  f6 = 64,
  f7 = 65,
  f8 = 66,
  f9 = 67,
  f10 = 68,
  numLock = 69,
  kp7 = 71,
  kp8 = 72,
  kp9 = 73,
  kpMinus = 74,
  kp4 = 75,
  kp5 = 76,
  kp6 = 77,
  kpPlus = 78,
  kp1 = 79,
  kp2 = 80,
  kp3 = 81,
  kp0 = 82,
  kpDot = 83,
  f11 = 87,
  f12 = 88,
  kpEnter = 96,
  rightCtrl = 97,
  kpSlash = 98,
  rightAlt = 100,
  home = 102,
  up = 103,
  pageUp = 104,
  left = 105,
  right = 106,
  end = 107,
  down = 108,
  pageDown = 109,
  delete_ = 111,
  kpEqual = 117,
  leftMeta = 125,
  rightMeta = 126,
  f13 = 183,
  f14 = 184,
  f15 = 185,
  f16 = 186,
  f17 = 187,
  f18 = 188,
  f19 = 189,
};

// The X keycode of a key: its evdev code + 8 (every listed code fits X's 8-255).
constexpr std::uint8_t x11Keycode(X11Key key) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(key) + 8);
}

// The keysym that types one Unicode scalar: Latin-1 characters are their own
// keysym, others the Unicode keysym 0x01000000 + code point. Tab, newline and
// carriage return give Tab and Return; other control characters give none.
std::optional<std::uint32_t> keysymForCodePoint(char32_t codePoint);
// The character a keysym types (the inverse for Latin-1 and Unicode keysyms), or
// none for function keysyms.
std::optional<char32_t> codePointForKeysym(std::uint32_t keysym);

namespace Keysym {
constexpr std::uint32_t backSpace = 0xff08;
constexpr std::uint32_t tab = 0xff09;
constexpr std::uint32_t returnKey = 0xff0d;
constexpr std::uint32_t escape = 0xff1b;
constexpr std::uint32_t left = 0xff51;
constexpr std::uint32_t up = 0xff52;
constexpr std::uint32_t right = 0xff53;
constexpr std::uint32_t down = 0xff54;
constexpr std::uint32_t shiftL = 0xffe1;
constexpr std::uint32_t controlL = 0xffe3;
constexpr std::uint32_t altL = 0xffe9;
constexpr std::uint32_t superL = 0xffeb;
constexpr std::uint32_t a = 0x61;
constexpr std::uint32_t c = 0x63;
constexpr std::uint32_t v = 0x76;
constexpr std::uint32_t z = 0x7a;
// XF86 keysyms of media, sound, brightness and launcher keys.
constexpr std::uint32_t monBrightnessUp = 0x1008ff02;
constexpr std::uint32_t monBrightnessDown = 0x1008ff03;
constexpr std::uint32_t audioLowerVolume = 0x1008ff11;
constexpr std::uint32_t audioMute = 0x1008ff12;
constexpr std::uint32_t audioRaiseVolume = 0x1008ff13;
constexpr std::uint32_t audioPlay = 0x1008ff14;
constexpr std::uint32_t audioPrev = 0x1008ff16;
constexpr std::uint32_t audioNext = 0x1008ff17;
constexpr std::uint32_t search = 0x1008ff1b;
}  // namespace Keysym

}  // namespace kiv
