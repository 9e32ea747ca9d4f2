#pragma once

// Points and rectangles of the global desktop space, the one coordinate space
// that input, the pointer, window frames and display bounds share: origin at the
// top left of the X screen's root window, y growing downwards, in pixels (on X
// one point is one pixel). Plain values; any thread.
//
// The ports keep their own names for them (`InputPoint`, `CursorPoint`,
// `InputRect`, `GlobalRect`, `DisplayBounds`, `CursorDisplayBounds`): aliases of
// these two types, so a value passes from one port to another as it is.
// Normalised rectangles of the wire (`KivRect`) and rectangles relative to one
// display (`CaptureViewportGeometry::Rect`) are other spaces and other types.

namespace kiv {

struct DesktopPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Left and top edges inside; maxX and maxY lie just outside.
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // No area (a width or height that is zero, negative or not a number).
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool operator==(const DesktopRect&) const = default;
};

}  // namespace kiv
