#pragma once

// Every window the window manager manages, for gathering them onto one display
// and putting them back: one port, filled by the X11 backend (EWMH, in
// platform/x11/windows/X11FrontWindow) or by a simulation.
//
// Coordinates: global display points (root pixels on X11), y downwards; a
// window's frame is its outer frame, decorations included.
//
// Thread: the loop thread. Every operation asks the window manager's server
// and returns without waiting for the window manager to act.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/window/FrontWindowPort.h"

namespace kiv {

struct DesktopWindowsPort {
  // The managed top-level windows, oldest first; empty without a window manager.
  std::function<std::vector<WindowID>()> clientWindows;
  // The program that owns the window (its process identifier), 0 when unknown.
  std::function<std::uint64_t(WindowID)> owner;
  // An ordinary document window: no dialog, panel, dock, menu or desktop.
  std::function<bool(WindowID)> isNormal;
  std::function<FrontWindowState(WindowID)> windowState;
  std::function<std::optional<GlobalRect>(WindowID)> windowFrame;
  // As `FrontWindowPort::applyFrame`.
  std::function<void(WindowID, const GlobalRect& frame, bool setSize)> applyFrame;
  // Asks the window manager to maximise the window in both directions.
  std::function<void(WindowID)> maximize;
  // Asks the window manager to make the window full screen, or to leave that state.
  std::function<void(WindowID, bool on)> setFullScreen;
  // Given a maximised window's normal (unmaximised) frame, where that frame
  // is to go; none leaves it.
  using PlaceNormal = std::function<std::optional<GlobalRect>(const GlobalRect& normal)>;
  // Has the window manager leave the maximised state, gives the normal frame
  // the place `place` says (it runs on the loop once the frame can be read),
  // and maximises the window again: a maximised window moves with its own
  // normal size, which is kept for when it is unmaximised.
  std::function<void(WindowID, PlaceNormal place)> relocateMaximized;
};

}  // namespace kiv
