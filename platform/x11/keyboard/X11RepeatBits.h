#pragma once

// The core keyboard's per-key repeat bits (XKB's per-key repeat control), read
// and written whole: one place for the input backend, which turns a held key's
// repeat off, and for the keyboard record's restore, which turns it back on.
//
// Thread: the connection's thread.

#include <array>
#include <cstdint>
#include <optional>

namespace kiv {

class X11Connection;

struct X11RepeatBits {
  std::array<std::uint8_t, 32> bytes = {};  // bit k % 8 of byte k / 8: keycode k repeats
  bool get(std::uint8_t keycode) const { return (bytes[keycode / 8] >> (keycode % 8)) & 1; }
  void set(std::uint8_t keycode, bool on) {
    const auto bit = static_cast<std::uint8_t>(1u << (keycode % 8));
    bytes[keycode / 8] =
        static_cast<std::uint8_t>(on ? bytes[keycode / 8] | bit : bytes[keycode / 8] & ~bit);
  }
  bool operator==(const X11RepeatBits&) const = default;
};

// The bits as the server has them (one round trip); none when they cannot be read.
std::optional<X11RepeatBits> readRepeatBits(X11Connection& connection);
// Sets them on the server (no round trip).
void writeRepeatBits(X11Connection& connection, const X11RepeatBits& bits);

}  // namespace kiv
