/*
 * Checks how a requested view of a display is turned into a capture plan: a canvas in whole
 * pixels, a source rectangle in points, an even picture size and a JPEG quality. A table of
 * requests drives the first test, which compares the planned fields with literal values and then
 * rebuilds the normalised region from the expected rectangle. The other two tests compare whole
 * plans, first for scales that cannot be used and then for requests that differ only below one
 * pixel.
 */
#include "capture/CaptureViewportGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kiv {
namespace {

using Plan = CaptureViewportGeometry::Plan;
using Rect = CaptureViewportGeometry::Rect;

// One request with the plan expected from it. The region is a fraction of the display, display
// sizes are in points, and canvas and picture sizes are in pixels.
struct PlanCase {
  const char* what;
  KivRect region;
  std::int64_t phoneWidth, phoneHeight;
  double displayWidth, displayHeight, scale;
  // Expected.
  std::int64_t canvasWidth, canvasHeight;
  // In points, so an odd pixel edge shows as a half: 1963 pixels at scale 2 are 981.5.
  Rect sourceRect;
  std::int64_t pixelWidth, pixelHeight;
  double quality;
};

const PlanCase kCases[] = {
    {"Retina full view fits 1920 on the longer side",
     {0, 0, 1, 1},
     1920,
     1920,
     1512,
     982,
     2,
     3024,
     1964,
     {0, 0, 1512, 982},
     1920,
     1246,
     0.7},
    {"full view for a 1280 phone",
     {0, 0, 1, 1},
     1280,
     1280,
     1512,
     982,
     2,
     3024,
     1964,
     {0, 0, 1512, 982},
     1280,
     830,
     0.7},
    {"full view never upscales",
     {0, 0, 1, 1},
     1920,
     1920,
     1920,
     1080,
     1,
     1920,
     1080,
     {0, 0, 1920, 1080},
     1920,
     1080,
     0.7},
    {"full view is not bound by 3072 or the area cap",
     {0, 0, 1, 1},
     4096,
     4096,
     3000,
     3000,
     2,
     6000,
     6000,
     {0, 0, 3000, 3000},
     1920,
     1920,
     0.7},
    {"zoomed: the phone's width bounds, odd sizes round down to even",
     {0.25, 0.25, 0.5, 0.5},
     1179,
     2556,
     1512,
     982,
     2,
     3024,
     1964,
     {378, 245.5, 756, 491},
     1178,
     764,
     0.88},
    {"almost-full region is zoomed, not a full view",
     {0, 0, 1, 0.999},
     1920,
     1920,
     1512,
     982,
     2,
     3024,
     1964,
     {0, 0, 1512, 981.5},
     1920,
     1246,
     0.88},
    {"zoomed: the 3072 longer-side bound",
     {0, 0, 0.9, 0.9},
     4096,
     4096,
     3008,
     1692,
     2,
     6016,
     3384,
     {0, 0, 2707.5, 1523},
     3072,
     1728,
     0.88},
    {"zoomed: the pixel-area cap",
     {0.25, 0.25, 0.5, 0.5},
     4096,
     4096,
     3000,
     3000,
     2,
     6000,
     6000,
     {750, 750, 1500, 1500},
     2448,
     2448,
     0.88},
    {"zoomed never upscales a small region",
     {0.5, 0.5, 0.1, 0.1},
     4096,
     4096,
     1000,
     1000,
     1,
     1000,
     1000,
     {500, 500, 100, 100},
     100,
     100,
     0.88},
    {"region edges widen outwards to whole pixels",
     {0.1001, 0.2001, 0.3, 0.3},
     4096,
     4096,
     1000,
     1000,
     1,
     1000,
     1000,
     {100, 200, 301, 301},
     300,
     300,
     0.88},
    {"a one-pixel remainder at the right edge reaches one pixel past the display",
     {0.999, 0.5, 0.01, 0.01},
     4096,
     4096,
     1000,
     1000,
     1,
     1000,
     1000,
     {999, 500, 2, 10},
     2,
     10,
     0.88},
    {"a phone of 1 x 1 still gets a 2 x 2 picture",
     {0.25, 0.25, 0.5, 0.5},
     1,
     1,
     1000,
     1000,
     1,
     1000,
     1000,
     {250, 250, 500, 500},
     2,
     2,
     0.88},
    {"a 1-point display gets a 2-pixel canvas",
     {0, 0, 1, 1},
     1920,
     1920,
     1,
     1,
     1,
     2,
     2,
     {0, 0, 2, 2},
     2,
     2,
     0.7},
    {"fractional scale rounds the canvas half away from zero",
     {0, 0, 1, 1},
     4096,
     4096,
     101,
     51,
     1.5,
     152,
     77,
     {0, 0, 152 / 1.5, 77 / 1.5},
     152,
     76,
     0.7},
};

TEST(CaptureViewportGeometry, PlansFromTheTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Plan plan = CaptureViewportGeometry::makePlan({c.region, c.phoneWidth, c.phoneHeight},
                                                  c.displayWidth, c.displayHeight, c.scale);
    EXPECT_EQ(plan.canvasWidth, c.canvasWidth);
    EXPECT_EQ(plan.canvasHeight, c.canvasHeight);
    EXPECT_DOUBLE_EQ(plan.sourceRect.x, c.sourceRect.x);
    EXPECT_DOUBLE_EQ(plan.sourceRect.y, c.sourceRect.y);
    EXPECT_DOUBLE_EQ(plan.sourceRect.width, c.sourceRect.width);
    EXPECT_DOUBLE_EQ(plan.sourceRect.height, c.sourceRect.height);
    EXPECT_EQ(plan.pixelWidth, c.pixelWidth);
    EXPECT_EQ(plan.pixelHeight, c.pixelHeight);
    EXPECT_DOUBLE_EQ(plan.jpegQuality, c.quality);
    // The region is the pixel rectangle over the canvas.
    const double scale = c.scale;
    // Worked from the widened rectangle, not the requested region: a request at 0.1001 of 1000
    // pixels must report 0.1.
    EXPECT_DOUBLE_EQ(plan.region.x, c.sourceRect.x * scale / c.canvasWidth);
    EXPECT_DOUBLE_EQ(plan.region.width, c.sourceRect.width * scale / c.canvasWidth);
    EXPECT_DOUBLE_EQ(plan.region.y, c.sourceRect.y * scale / c.canvasHeight);
    EXPECT_DOUBLE_EQ(plan.region.height, c.sourceRect.height * scale / c.canvasHeight);
    // Invariants: even, at least 2, never larger than what it shows.
    EXPECT_EQ(plan.pixelWidth % 2, 0);
    EXPECT_EQ(plan.pixelHeight % 2, 0);
    // Rounding is needed because points times a fractional scale, such as 152 / 1.5 * 1.5, need
    // not come back as a whole number. The explicit double gives both arguments of max one type.
    EXPECT_LE(plan.pixelWidth, std::max<double>(std::lround(c.sourceRect.width * scale), 2));
    EXPECT_LE(plan.pixelHeight, std::max<double>(std::lround(c.sourceRect.height * scale), 2));
  }
}

TEST(CaptureViewportGeometry, UnusableScalesCountAsOne) {
  const KivViewportRequest request{{0, 0, 1, 1}, 1920, 1920};
  const Plan one = CaptureViewportGeometry::makePlan(request, 800, 600, 1);
  // Comparing whole plans also catches a NaN that leaks into a field, since NaN equals nothing,
  // itself included.
  for (double scale : {0.0, -2.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(CaptureViewportGeometry::makePlan(request, 800, 600, scale), one);
  }
}

TEST(CaptureViewportGeometry, RequestsThatSnapAlikeGiveEqualPlans) {
  const KivViewportRequest a{{0.25, 0.25, 0.5, 0.5}, 1000, 1000};
  // On 1000 pixels this starts at 250.04 and ends at 749.99. Widening outwards gives 250 to 750,
  // the very edges of the request above, so the small differences vanish from the plan.
  const KivViewportRequest b{{0.25004, 0.25004, 0.49995, 0.49995}, 1000, 1000};
  EXPECT_EQ(CaptureViewportGeometry::makePlan(a, 1000, 1000, 1),
            CaptureViewportGeometry::makePlan(a, 1000, 1000, 1));
  EXPECT_EQ(CaptureViewportGeometry::makePlan(a, 1000, 1000, 1),
            CaptureViewportGeometry::makePlan(b, 1000, 1000, 1));
  // The source rectangle stays the same, but 500 pixels no longer fit a phone 400 wide, so the
  // picture size alone must make the plans differ.
  const KivViewportRequest c{{0.25, 0.25, 0.5, 0.5}, 400, 1000};
  EXPECT_NE(CaptureViewportGeometry::makePlan(a, 1000, 1000, 1),
            CaptureViewportGeometry::makePlan(c, 1000, 1000, 1));
}

}  // namespace
}  // namespace kiv
