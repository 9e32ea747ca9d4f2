#pragma once

// Where each key of the phone's Mac keyboard sits on this computer's keyboard:
// the PC key in the same position (Command is the Super key, Option is Alt,
// Delete is Backspace, the keypad's Clear sits where Num Lock is), and so its X
// keycode. Pure functions of the key, safe from any thread.

#include <cstdint>
#include <optional>

#include "protocol/KivInputRecords.h"

namespace kiv {

// The X keycode of the key in the same position, or none for `function` (the
// Fn key has no evdev code within X's keycode range). Every phone key is
// handled, so a new one cannot be left out without a warning.
std::optional<std::uint8_t> x11Keycode(KivPhysicalKey key);

}  // namespace kiv
