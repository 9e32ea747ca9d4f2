#include "platform/media/ImageOps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace kiv {
namespace {

// A picture whose pixels name their column (blue) and row (green).
std::shared_ptr<PixelBuffer> gradient(int width, int height) {
  auto buffer = PixelBuffer::make(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = buffer->row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 0;
      p[3] = 255;
    }
  }
  return buffer;
}

TEST(ImageOps, PaddingRepeatsTheNearestEdgePixel) {
  auto source = gradient(4, 3);
  const BgraView view{source->bytes.data(), 4, 3, source->stride};
  struct Case {
    const char* what;
    int left, top;
    // Expected source column and row at some target points.
    std::vector<std::array<int, 4>> probes;  // target x, y -> source x, y
  };
  const Case cases[] = {
      {"past the right and bottom edges",
       0,
       0,
       {{0, 0, 0, 0}, {3, 2, 3, 2}, {7, 2, 3, 2}, {5, 5, 3, 2}, {1, 5, 1, 2}}},
      {"before the left and top edges",
       3,
       2,
       {{0, 0, 0, 0}, {3, 2, 0, 0}, {6, 4, 3, 2}, {7, 5, 3, 2}, {0, 3, 0, 1}}},
      {"source entirely to the left", -10, 0, {{0, 0, 3, 0}, {7, 1, 3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PixelBuffer target;
    target.resize(8, 6);
    padWithEdges(view, c.left, c.top, target);
    for (const auto& probe : c.probes) {
      const std::uint8_t* p = target.row(probe[1]) + probe[0] * 4;
      EXPECT_EQ(p[0], probe[2]) << "column at " << probe[0] << "," << probe[1];
      EXPECT_EQ(p[1], probe[3]) << "row at " << probe[0] << "," << probe[1];
    }
  }
}

TEST(ImageOps, CursorIsBlendedAndClippedToThePicture) {
  PixelBuffer target;
  target.resize(4, 4);
  std::fill(target.bytes.begin(), target.bytes.end(), 100);
  // 2 x 2 cursor: opaque red, transparent, half-transparent white (premultiplied), opaque blue.
  const std::uint32_t cursor[] = {0xffff0000, 0x00000000, 0x80808080, 0xff0000ff};
  compositeCursor(cursor, 2, 2, 3, 3, target.bytes.data(), 4, 4, target.stride);  // clipped
  compositeCursor(cursor, 2, 2, -1, -1, target.bytes.data(), 4, 4, target.stride);
  compositeCursor(cursor, 2, 2, 1, 1, target.bytes.data(), 4, 4, target.stride);
  auto bgr = [&](int x, int y) {
    const std::uint8_t* p = target.row(y) + x * 4;
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  EXPECT_EQ(bgr(1, 1), "0,0,255");      // red over anything
  EXPECT_EQ(bgr(2, 1), "100,100,100");  // transparent
  EXPECT_EQ(bgr(1, 2), "178,178,178");  // 128 + 100 * 127 / 255
  EXPECT_EQ(bgr(2, 2), "255,0,0");      // blue
  EXPECT_EQ(bgr(3, 3), "0,0,255");      // the clipped cursor's red corner
  EXPECT_EQ(bgr(0, 0), "255,0,0");      // the other one's blue corner
}

TEST(ImageOps, ScalingKeepsAUniformColourAndRefusesEmptySizes) {
  auto source = PixelBuffer::make(64, 32);
  for (std::size_t i = 0; i < source->bytes.size(); i += 4) {
    source->bytes[i] = 10, source->bytes[i + 1] = 20, source->bytes[i + 2] = 30;
  }
  PixelBuffer target;
  target.resize(40, 20);
  ASSERT_TRUE(scaleBgra({source->bytes.data(), 64, 32, source->stride}, target));
  for (int y : {0, 10, 19}) {
    for (int x : {0, 20, 39}) EXPECT_NEAR(target.row(y)[x * 4 + 2], 30, 1) << x << "," << y;
  }
  PixelBuffer empty;
  EXPECT_FALSE(scaleBgra({source->bytes.data(), 64, 32, source->stride}, empty));
}

// Shrinking by more than 2x averages every source pixel: a one-pixel line in
// every eight columns (thin text) becomes an even light grey at 1/8 size
// instead of a few bright columns and many black ones.
TEST(ImageOps, ShrinkingByMoreThanHalfAveragesEveryPixel) {
  auto source = PixelBuffer::make(256, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 256; x += 8) std::fill_n(source->row(y) + x * 4, 3, 255);
  }
  PixelBuffer target;
  target.resize(32, 2);
  ASSERT_TRUE(scaleBgra({source->bytes.data(), 256, 16, source->stride}, target));
  for (int x = 0; x < 32; ++x) EXPECT_NEAR(target.row(1)[x * 4], 32, 2) << x;
}

}  // namespace
}  // namespace kiv
