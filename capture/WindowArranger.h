#pragma once

// Arranging the window in front on the display being streamed: its left or
// right half, all of it, or centred, always within the display's visible frame
// (without panels and docks). Functions without state over the window port;
// the display frames come from the display list.
//
// `arrange` checks, in this order, and throws the first failure:
//   permission   the process may not arrange windows
//   noDisplay    the display is not among `displays` (or has no area)
//   noWindow     no active window (no window manager, or none with EWMH, or
//                nothing focused), a minimised one, or one whose frame cannot
//                be read
//   cannotMove   the window is full screen, cannot be moved, or (but for
//                centring) cannot be resized
// and only then asks the window manager for the new frame, without verifying
// that it complied. Nothing is changed on a failure.
//
// Coordinates: global display points, origin at the top left of the primary
// display, y downwards; frames are outer frames, decorations included.
//
// Thread: the loop thread; each call asks the window manager's server and
// returns without waiting for the window manager to act.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "platform/window/FrontWindowPort.h"

namespace kiv::WindowArranger {

enum class Layout : std::uint8_t { left, right, fill, center };

enum class Failure : std::uint8_t { permission, noWindow, cannotMove, noDisplay };

// The user's sentence for the failure.
std::string_view description(Failure failure);

// The thrown form; what() is the user's sentence.
struct FailureError : std::runtime_error {
  explicit FailureError(Failure failure);
  Failure failure;
};

// Moves and resizes the front window to `layout` within the visible frame of
// `displayID`. Throws FailureError.
void arrange(const FrontWindowPort& port, std::span<const DisplayFrame> displays, Layout layout,
             std::uint32_t displayID);

// The window's outer frame; absent when it cannot be read. Also used to save
// windows before the displays are rearranged.
std::optional<GlobalRect> windowFrame(const FrontWindowPort& port, WindowID window);

// The visible frame of `displayID`; absent when the display is not listed or has no area.
std::optional<GlobalRect> visibleFrameTopLeft(const FrontWindowPort& port,
                                              std::span<const DisplayFrame> displays,
                                              std::uint32_t displayID);

// The frame `layout` gives a window of frame `window` within `visible`:
//   left    V's left edge, floor(half V's width) wide, V's height
//   right   the same width, ending at V's right edge
//   fill    V itself
//   center  the window's size capped to V, centred on V, the origin rounded
//           to whole points (halves away from zero); only its origin is applied
GlobalRect targetFrame(Layout layout, const GlobalRect& window, const GlobalRect& visible);

}  // namespace kiv::WindowArranger
