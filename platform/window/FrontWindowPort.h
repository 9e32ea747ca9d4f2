#pragma once

// The window in front and the visible part of each display, as the window
// manager sees them: one port, filled by the X11 backend (EWMH, in
// platform/x11/windows/X11FrontWindow) or by the simulation.
//
// Coordinates: global display points, origin at the top left of the primary
// display, y downwards. A window's frame is its outer frame, decorations
// included.
//
// Thread: the loop thread. Every operation asks the window manager's server
// and returns at once; none waits for the window manager to act.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/geometry/DesktopGeometry.h"

namespace kiv {

using GlobalRect = DesktopRect;

// One display's frame, as the display list gives it.
struct DisplayFrame {
  std::uint32_t displayID = 0;
  GlobalRect frame;
};

// A window manager's window (on X11 the client window's identifier).
using WindowID = std::uint64_t;

struct FrontWindowState {
  bool fullScreen = false;
  bool minimized = false;
  bool maximized = false;  // in either direction
  bool operator==(const FrontWindowState&) const = default;
};

struct FrontWindowPort {
  // Whether this process may arrange other programs' windows.
  std::function<bool()> isTrusted;
  // The part of `display` that windows may cover (without panels and docks);
  // `displays` are all displays, for telling which panel lies on which.
  std::function<GlobalRect(const GlobalRect& display, std::span<const DisplayFrame> displays)>
      visibleFrame;
  // The active window; absent when there is none, or no window manager that
  // says which one it is.
  std::function<std::optional<WindowID>()> frontWindow;
  // The window's outer frame; absent when it cannot be read (the window is gone).
  std::function<std::optional<GlobalRect>(WindowID)> windowFrame;
  std::function<FrontWindowState(WindowID)> windowState;
  // Whether the window manager lets the window be moved, or resized.
  std::function<bool(WindowID)> canMove;
  std::function<bool(WindowID)> canResize;
  // Asks the window manager to put the window's outer frame at `frame`'s
  // origin and, with `setSize`, to give it `frame`'s size (leaving maximised
  // states first). Not verified: the window manager may refuse silently.
  std::function<void(WindowID, const GlobalRect& frame, bool setSize)> applyFrame;
};

}  // namespace kiv
