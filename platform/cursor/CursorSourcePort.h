#pragma once

// Where the pointer is and what it looks like: one port, filled by the X11
// backend (platform/x11/capture/X11CursorSource) or by the simulation.
//
// Coordinates: global display points, origin at the top left of the primary
// display, y downwards (on X11 one point is one pixel of the root window).
//
// Thread: the loop thread. Both operations are meant to be called 60 times a
// second: a backend answers `currentCursor` from a cache while the image has
// not changed, and returns the same object then, so a caller may compare the
// pointers to skip work.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/geometry/DesktopGeometry.h"

namespace kiv {

using CursorPoint = DesktopPoint;

struct CursorImage {
  // Pixels, rows top-down, each 0xAARRGGBB with straight (not premultiplied) alpha.
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  std::vector<std::uint32_t> pixels;
  // The image's size in points (pixels divided by the display's scale).
  double pointWidth = 0;
  double pointHeight = 0;
  // The hot spot in points from the image's top-left corner.
  double hotspotX = 0;
  double hotspotY = 0;
};

struct CursorSourcePort {
  // The pointer's position now; absent when it cannot be read (no server).
  std::function<std::optional<CursorPoint>()> pointerLocation;
  // The system cursor's image now; null when there is none (no server, no
  // image). The same object while the image is unchanged.
  std::function<std::shared_ptr<const CursorImage>()> currentCursor;
};

}  // namespace kiv
