#pragma once

// Pure key tables for X: where a physical key sits (its X keycode, the same on
// every layout: the Linux evdev code + 8), which keysym types a Unicode
// character, and the few keysyms the input code names. No Xlib header: the
// keysym values are X's own numbers.

#include <cstdint>
#include <optional>

#include "protocol/KivInputRecords.h"

namespace kiv {

// The X keycode of a physical key, by position; none for `function` (the Fn key
// has no evdev code within X's keycode range).
std::optional<std::uint8_t> x11Keycode(KivPhysicalKey key);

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
