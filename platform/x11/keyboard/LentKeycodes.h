#pragma once

// The keycodes this program's typing has bound to symbols of its own (spares:
// keys that carry nothing of the layout), shared between the typing backend,
// which adds a keycode before it binds it, and the program's own toolkit
// connection. Each binding is a keymap change that every client of the display
// hears of; a toolkit reloads its whole keymap for it (Qt: more than a dozen
// round trips on the loop's thread), though its own windows never see these
// keys unless they have the keyboard focus. `onlyLentKeysChanged` tells such a
// notice apart, so that the program's window can let it pass by.
//
// A keycode stays listed after its symbol is restored (its restore is one more
// such notice); it leaves the list when a keymap loaded meanwhile gave it a
// meaning.
//
// Threads: any; every member is atomic. Lifetime: shared (std::shared_ptr)
// between its users.

#include <array>
#include <atomic>
#include <cstdint>

namespace kiv {

class LentKeycodes {
 public:
  void add(std::uint8_t keycode) { lent_[keycode].store(true, std::memory_order_relaxed); }
  void remove(std::uint8_t keycode) { lent_[keycode].store(false, std::memory_order_relaxed); }
  // Every keycode from `first` to `first + count - 1` is listed; an empty range is.
  bool contains(int first, int count) const;
  // The first event number of the X server's keyboard extension (XKB); -1: unknown.
  void setXkbEventBase(int base) { xkbEventBase_.store(base, std::memory_order_relaxed); }
  int xkbEventBase() const { return xkbEventBase_.load(std::memory_order_relaxed); }

  // True for an X event in its wire form (32 bytes, as xcb hands it over) that
  // announces a keymap change touching listed keycodes only: a core
  // MappingNotify for the keyboard, or an XKB map notice whose every key range
  // lies in the list and that changes no key type and no virtual modifier.
  bool onlyLentKeysChanged(const void* wireEvent) const;

 private:
  std::array<std::atomic<bool>, 256> lent_{};
  std::atomic<int> xkbEventBase_{-1};
};

}  // namespace kiv
