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

// `frame` moved from the area `from` onto the area `to`: its size capped to
// `to`'s, at the same offset from the top left, moved left and up as far as
// needed to lie inside.
inline DesktopRect placedOn(const DesktopRect& frame, const DesktopRect& from,
                            const DesktopRect& to) {
  const double width = frame.width < to.width ? frame.width : to.width;
  const double height = frame.height < to.height ? frame.height : to.height;
  const auto clamp = [](double value, double low, double high) {
    return value < low ? low : (value > high ? high : value);
  };
  const double dx = clamp(frame.x - from.x, 0.0, to.width - width);
  const double dy = clamp(frame.y - from.y, 0.0, to.height - height);
  return {to.x + dx, to.y + dy, width, height};
}

}  // namespace kiv
