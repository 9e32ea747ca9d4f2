/*
 * Keeps a client-side table of the server's key symbols and answers where a keysym sits, while
 * lending out keycodes that had no symbols. The constructor reads the table and notes the empty
 * keycodes once; later reads happen lazily, when a look-up finds the table stale. Binding a spare
 * rewrites its row on the server and in the table, and marks it borrowed so the next read does not
 * take it for part of the layout.
 */
#include "platform/x11/X11KeyboardMapping.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace kiv {

namespace {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

}  // namespace

// The keycode range must be known before reload(), which sizes the table by it. Spares are fixed
// here, so a keycode keeps that role even while symbols are bound to it.
X11KeyboardMapping::X11KeyboardMapping(X11Connection& connection) : connection_(connection) {
  XDisplayKeycodes(connection_.display(), &minKeycode_, &maxKeycode_);
  reload();
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    bool empty = true;
    for (int i = 0; i < perKeycode_; ++i)
      if (symbols_[(k - minKeycode_) * perKeycode_ + i] != NoSymbol) empty = false;
    if (empty) spares_.push_back(static_cast<std::uint8_t>(k));
  }
}

void X11KeyboardMapping::reload() {
  stale_ = false;
  places_.clear();
  int count = maxKeycode_ - minKeycode_ + 1;
  int per = 0;
  std::unique_ptr<KeySym, XFreeDeleter> map(
      XGetKeyboardMapping(connection_.display(), static_cast<KeyCode>(minKeycode_), count, &per));
  if (!map || per <= 0) {
    perKeycode_ = 0;
    symbols_.clear();
    return;
  }
  perKeycode_ = per;
  // One row per keycode: with minKeycode_ 8 and 7 symbols per keycode, level 1 of keycode 10 is at
  // (10 - 8) * 7 + 1 = 15.
  symbols_.assign(map.get(), map.get() + static_cast<std::size_t>(count) * per);
  // Plain levels first, so a symbol on two keys is found where it needs no Shift.
  for (int level = 0; level < 2 && level < per; ++level) {
    for (int k = minKeycode_; k <= maxKeycode_; ++k) {
      // A borrowed symbol vanishes on unbind, so it must not be found as a layout key.
      if (borrowed_.count(static_cast<std::uint8_t>(k))) continue;
      auto keysym = static_cast<std::uint32_t>(symbols_[(k - minKeycode_) * per + level]);
      if (keysym == NoSymbol) continue;
      // emplace keeps the first place found, so the lowest keycode wins within a level.
      places_.emplace(keysym, KeyPlace{static_cast<std::uint8_t>(k), level});
    }
  }
}

std::optional<KeyPlace> X11KeyboardMapping::find(std::uint32_t keysym) {
  if (stale_) reload();
  auto it = places_.find(keysym);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

// Replaces the keycode's whole row: levels above the second become NoSymbol, and `upper` is
// dropped when rows hold one symbol.
bool X11KeyboardMapping::change(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
  if (perKeycode_ <= 0 || connection_.lost()) return false;
  std::vector<KeySym> row(static_cast<std::size_t>(perKeycode_), NoSymbol);
  row[0] = lower;
  if (perKeycode_ > 1) row[1] = upper;
  X11Connection::ErrorTrap trap(connection_);
  XChangeKeyboardMapping(connection_.display(), keycode, perKeycode_, row.data(), 1);
  if (trap.failed()) return false;
  if (keycode >= minKeycode_ && keycode <= maxKeycode_)
    for (int i = 0; i < perKeycode_; ++i)
      symbols_[(keycode - minKeycode_) * perKeycode_ + i] = row[static_cast<std::size_t>(i)];
  return true;
}

KeyboardMappingPort X11KeyboardMapping::port() {
  KeyboardMappingPort port;
  port.find = [this](std::uint32_t keysym) { return find(keysym); };
  port.spareKeycodes = [this] { return spares_; };
  port.bind = [this](std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
    if (!change(keycode, lower, upper)) return false;
    borrowed_.insert(keycode);
    return true;
  };
  port.unbind = [this](std::uint8_t keycode) {
    bool ok = change(keycode, NoSymbol, NoSymbol);
    borrowed_.erase(keycode);
    return ok;
  };
  return port;
}

std::pair<std::uint32_t, std::uint32_t> X11KeyboardMapping::convertCase(std::uint32_t keysym) {
  KeySym lower = keysym, upper = keysym;
  XConvertCase(keysym, &lower, &upper);
  return {static_cast<std::uint32_t>(lower), static_cast<std::uint32_t>(upper)};
}

}  // namespace kiv
