/*
 * Turns a normalised region into what to read from the display and how large the picture is. The
 * display becomes a pixel canvas, the region is snapped to whole pixels on it, and one factor of
 * at most 1 shrinks both sides. The snapped rectangle, not the requested one, feeds the plan, so
 * source, region and output describe the same pixels.
 */
#include "capture/CaptureViewportGeometry.h"

#include <algorithm>
#include <cmath>

namespace kiv {

CaptureViewportGeometry::Plan CaptureViewportGeometry::makePlan(const KivViewportRequest& request,
                                                                double displayWidth,
                                                                double displayHeight,
                                                                double scale) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  // std::round rounds halves away from zero.
  const double canvasW = std::max(std::round(displayWidth * scale), 2.0);
  const double canvasH = std::max(std::round(displayHeight * scale), 2.0);

  const KivRect& r = request.region;
  // Rounds outwards so a partly covered pixel is kept: on a 1000-pixel canvas, x 0.3335 and width
  // 0.25 span 333 to 584.
  const double left = std::floor(r.x * canvasW);
  const double top = std::floor(r.y * canvasH);
  const double right = std::min(std::ceil((r.x + r.width) * canvasW), canvasW);
  const double bottom = std::min(std::ceil((r.y + r.height) * canvasH), canvasH);
  // The minimum applies after the clamp: a one-pixel remainder at the right or
  // bottom edge yields a rectangle reaching one pixel past the display.
  const double pw = std::max(right - left, 2.0);
  const double ph = std::max(bottom - top, 2.0);

  const bool fullView = r.x == 0 && r.y == 0 && r.width == 1 && r.height == 1;
  const double phoneW = static_cast<double>(request.pixelWidth);
  const double phoneH = static_cast<double>(request.pixelHeight);
  double factor;
  double quality;
  if (fullView) {
    const double target = std::min(std::max(phoneW, phoneH), kFullViewLongSide);
    factor = std::min(target / std::max(pw, ph), 1.0);
    quality = kFullViewQuality;
  } else {
    // The tightest limit wins: a 1000 x 500 region for an 800 x 600 phone gets min(1, 3.072, 0.8,
    // 1.2, 3.46) = 0.8, so 800 x 400.
    factor = std::min({1.0, kZoomedLongSide / std::max(pw, ph), std::max(phoneW, 2.0) / pw,
                       std::max(phoneH, 2.0) / ph, std::sqrt(kZoomedMaxArea / (pw * ph))});
    quality = kZoomedQuality;
  }

  // Rounds down twice, so a side of 801.6 becomes 801, then 800; the minimum of 2 keeps the even
  // step from reaching 0.
  auto outputSide = [factor](double side) {
    auto pixels = static_cast<std::int64_t>(std::max(std::floor(side * factor), 2.0));
    return pixels - pixels % 2;
  };

  Plan plan;
  plan.sourceRect = {left / scale, top / scale, pw / scale, ph / scale};
  plan.region = {left / canvasW, top / canvasH, pw / canvasW, ph / canvasH};
  plan.canvasWidth = static_cast<std::int64_t>(canvasW);
  plan.canvasHeight = static_cast<std::int64_t>(canvasH);
  plan.pixelWidth = outputSide(pw);
  plan.pixelHeight = outputSide(ph);
  plan.jpegQuality = quality;
  return plan;
}

}  // namespace kiv
