#pragma once

// The accessibility port over AT-SPI: the focused element of the desktop, read
// through the accessibility bus that at-spi-bus-launcher runs beside the user's
// D-Bus session.
//
// How the focus is found: among the applications registered on the bus, the
// window in the active state is searched for the element in the focused state
// (with the window's Collection interface when it has one, else by a bounded walk
// of the tree). Its role, text, caret and selection are read; AT-SPI's character
// offsets are turned into UTF-16 units.
//
// Bounds: every call on the bus gives up after `timeoutSeconds` (the library's
// own time-out), and a whole read gives up once that much time has passed, so a
// hung application costs the loop at most about twice the time-out. Its answer
// is then `unreadable`. The library's cache is cleared before each read, so a
// read never answers from a state that changed meanwhile.
//
// Life: the port holds the one AT-SPI connection of the process; it is opened
// by `makeAtspiAccessibility` and closed when the last copy of the port is gone.
// Only one may exist at a time (the library keeps one connection per process).
// Thread: the loop thread only.

#include <optional>
#include <string>

#include "platform/a11y/AccessibilityPort.h"

namespace kiv {

struct AtspiAccessibility {
  // Present when the accessibility bus answered; otherwise `error` says why.
  std::optional<AccessibilityPort> port;
  std::string error;
};

AtspiAccessibility makeAtspiAccessibility(double timeoutSeconds = 0.3);

// The port to use where there is no accessibility bus: every read is unavailable.
AccessibilityPort makeUnavailableAccessibility();

}  // namespace kiv
