#pragma once

// Planning of the captured region: turns the phone's viewport request, the
// display's size in points and its point-to-pixel scale into the capture plan.
//
// Coordinate spaces: `sourceRect` is in display points with the origin at the
// display's top-left corner (y downwards); `region` is normalised to the
// display's pixel size; canvas and output sizes are pixels.
//
// Two regimes: the whole display (region exactly 0, 0, 1, 1) is scaled so its
// longer side fits the phone's longer side and at most 1920 pixels, JPEG
// quality 0.7; any other region is read at up to native density, bounded by
// the phone's size on each axis, 3072 pixels on the longer side and about
// 6,000,000 pixels of area, JPEG quality 0.88. Output sizes are even and at
// least 2 x 2, and never larger than the pixel rectangle they show.
//
// Pure value code: no state, no failure, any thread. Callers validate the
// request first (region by validateNormalizedRect, pixel sizes 1...4096).

#include <cstdint>

#include "protocol/KivStreamRecords.h"

namespace kiv {

struct CaptureViewportGeometry {
  CaptureViewportGeometry() = delete;

  // A rectangle in display points.
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
  };

  struct Plan {
    // What the stream reads, snapped to whole display pixels (points).
    Rect sourceRect;
    // `sourceRect` normalised to the canvas.
    KivRect region;
    // The display's size in pixels, at least 2 each.
    std::int64_t canvasWidth = 2;
    std::int64_t canvasHeight = 2;
    // The output picture (stream output, encoder input, frame size): even, >= 2.
    std::int64_t pixelWidth = 2;
    std::int64_t pixelHeight = 2;
    double jpegQuality = 0.7;
    bool operator==(const Plan&) const = default;
  };

  static constexpr double kFullViewLongSide = 1920;
  static constexpr double kZoomedLongSide = 3072;
  static constexpr double kZoomedMaxArea = 6'000'000;
  static constexpr double kFullViewQuality = 0.7;
  static constexpr double kZoomedQuality = 0.88;

  // `scale` that is not finite and above 0 counts as 1.
  static Plan makePlan(const KivViewportRequest& request, double displayWidth, double displayHeight,
                       double scale);
};

}  // namespace kiv
