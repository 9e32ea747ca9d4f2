#pragma once

// The keyboard-mapping port over an X connection: a cached copy of the server's
// core keyboard mapping (read once, read again after a MappingNotify says it
// changed) and borrowing spares with XChangeKeyboardMapping.
//
// Thread: the connection's thread. The connection must outlive this object, and
// the object must outlive the ports it hands out.

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/x11/KeyboardMappingPort.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

class X11KeyboardMapping {
 public:
  explicit X11KeyboardMapping(X11Connection& connection);
  X11KeyboardMapping(const X11KeyboardMapping&) = delete;
  X11KeyboardMapping& operator=(const X11KeyboardMapping&) = delete;

  KeyboardMappingPort port();
  // The server's mapping changed: read it again before the next look-up.
  void invalidate() { stale_ = true; }
  // Lower- and upper-case forms of a keysym, as Xlib converts them.
  static std::pair<std::uint32_t, std::uint32_t> convertCase(std::uint32_t keysym);

 private:
  void reload();
  std::optional<KeyPlace> find(std::uint32_t keysym);
  bool change(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper);

  X11Connection& connection_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  int perKeycode_ = 0;
  bool stale_ = true;
  std::vector<std::uint32_t> symbols_;  // perKeycode_ per keycode from minKeycode_
  std::unordered_map<std::uint32_t, KeyPlace> places_;
  std::vector<std::uint8_t> spares_;  // keycodes without symbols when first read
  std::set<std::uint8_t> borrowed_;
};

}  // namespace kiv
