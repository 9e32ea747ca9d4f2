#pragma once

// The keyboard-mapping port beneath Unicode typing: where the current layout
// has a symbol, which keycodes carry no symbol at all (spares), and borrowing a
// spare for a symbol the layout lacks. Filled by the X backend (X11KeyboardMapping)
// or by the simulation (SimulatedKeyboardMapping), which checks the contract:
// a borrowed keycode is never rebound or restored while events typed on it may
// still be read, and every borrowed keycode is restored at teardown.
//
// Thread: the loop thread. Keycodes are X keycodes (8-255); keysyms X keysyms.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kiv {

// A key of the layout group in effect: plain (level 0) or with Shift (level 1).
struct KeyPlace {
  std::uint8_t keycode = 0;
  int level = 0;
  bool operator==(const KeyPlace&) const = default;
};

struct KeyboardMappingPort {
  // Where the layout has `keysym`, plain first, leaving borrowed spares out; none
  // when no key of the layout types it.
  std::function<std::optional<KeyPlace>(std::uint32_t keysym)> find;
  // How a key of the layout types exactly `keysym` now, with Caps Lock as it
  // is (`capsLock`) and Shift down or not: level 0, a key that gives it without
  // pressing Shift; level 1, one that needs Shift pressed. Only a way every
  // client reads alike counts (where Caps Lock would leave a client to change
  // the case itself, as GTK and Xlib decide differently, the key is not used).
  // `shiftDown`: Shift is down on the computer's own keyboard and stays down.
  // None when no key gives it; leaves borrowed spares out.
  std::function<std::optional<KeyPlace>(std::uint32_t keysym, bool shiftDown, bool capsLock)>
      locate;
  // Keycodes that carry no symbol now, or carry what this port bound on them,
  // and that no other client grabs, ascending: free to borrow. A keycode of the
  // layout is never lent: other programs listen to those keys.
  std::function<std::vector<std::uint8_t>()> spareKeycodes;
  // Puts `lower` (plain) and `upper` (with Shift) on a spare; false when refused.
  std::function<bool(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper)> bind;
  // Takes the symbols off a borrowed spare again; false when refused.
  std::function<bool(std::uint8_t keycode)> unbind;
  // What `bind` put on a keycode and it still carries (plain, with Shift); none
  // when it carries nothing of ours (never bound, restored, or overwritten by a
  // keymap loaded since).
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::uint8_t keycode)>
      binding;
  // Whether a key, pressed with Shift or without, types `keysym` or nothing at
  // all on the keymap as it is now (so a client reading it late cannot type
  // another character). Absent: no key is known to.
  std::function<bool(std::uint8_t keycode, bool shift, std::uint32_t keysym)> typesOnlyOrNothing;
};

}  // namespace kiv
