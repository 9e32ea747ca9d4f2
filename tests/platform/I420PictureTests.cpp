#include "platform/media/I420Picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace kiv {
namespace {

// A BGRA picture of random bytes, its rows `slack` bytes longer than the picture.
PixelBuffer randomBgra(int width, int height, int slack, unsigned seed) {
  PixelBuffer source;
  source.width = width;
  source.height = height;
  source.stride = width * 4 + slack;
  source.bytes.resize(static_cast<std::size_t>(source.stride) * height);
  std::mt19937 random(seed);
  for (auto& byte : source.bytes) byte = static_cast<std::uint8_t>(random());
  return source;
}

// The BT.709 limited-range formulas, one sample at a time.
std::uint8_t referenceLuma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
}

void referenceChroma(const PixelBuffer& source, int x, int y, std::uint8_t& u, std::uint8_t& v) {
  int sums[3] = {0, 0, 0};
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const std::uint8_t* p = source.row(2 * y + dy) + 4 * (2 * x + dx);
      for (int c = 0; c < 3; ++c) sums[c] += p[c];
    }
  }
  const int b = sums[0], g = sums[1], r = sums[2];
  u = static_cast<std::uint8_t>(128 + ((-26 * r - 86 * g + 112 * b + 512) >> 10));
  v = static_cast<std::uint8_t>(128 + ((112 * r - 102 * g - 10 * b + 512) >> 10));
}

TEST(I420Picture, ConversionMatchesTheFormulasOnEverySample) {
  // Widths around the vector lengths, and a stride with slack at the row ends.
  for (const auto& [width, height, slack] :
       {std::array{2, 2, 0}, {34, 6, 0}, {62, 4, 8}, {130, 10, 4}, {1920, 8, 0}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height << " slack " << slack);
    PixelBuffer source =
        randomBgra(width, height, slack, static_cast<unsigned>(width * 31 + height));
    // Pure colours at the extremes of the range.
    for (int x = 0; x < 2; ++x) {
      std::uint8_t* p = source.row(0) + 4 * x;
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x ? 255 : 0);
    }

    I420Picture target;
    target.resize(width, height);
    ASSERT_TRUE(convertBgraToI420(source, target));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(target.y[y * width + x], referenceLuma(source.row(y) + 4 * x))
            << "luma at " << x << "," << y;
      }
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        std::uint8_t u, v;
        referenceChroma(source, x, y, u, v);
        ASSERT_EQ(target.u[y * (width / 2) + x], u) << "Cb at " << x << "," << y;
        ASSERT_EQ(target.v[y * (width / 2) + x], v) << "Cr at " << x << "," << y;
      }
    }
  }
  // Black and white land on the ends of the limited range.
  PixelBuffer grey;
  grey.resize(2, 2);
  std::fill(grey.bytes.begin(), grey.bytes.end(), 255);
  I420Picture white;
  white.resize(2, 2);
  ASSERT_TRUE(convertBgraToI420(grey, white));
  EXPECT_EQ(white.y[0], 235);
  EXPECT_EQ(white.u[0], 128);
  EXPECT_EQ(white.v[0], 128);
}

TEST(I420Picture, OddEmptyOrMismatchedSizesAreRefused) {
  I420Picture target;
  target.resize(4, 4);
  for (const auto& [width, height] : {std::pair{3, 4}, {4, 3}, {0, 4}, {6, 4}}) {
    PixelBuffer source;
    source.resize(width, height);
    EXPECT_FALSE(convertBgraToI420(source, target)) << width << "x" << height;
  }
  PixelBuffer shortRows;
  shortRows.resize(4, 4);
  shortRows.stride = 8;  // rows narrower than the picture
  EXPECT_FALSE(convertBgraToI420(shortRows, target));
}

TEST(I420Picture, ConversionSharedOutToHelpersEqualsOneThread) {
  // Heights below, at and past one band of rows, with a short last band; a
  // stride with slack.
  RowWorkers workers(3);
  for (const auto& [width, height, slack] :
       {std::array{2, 2, 0}, {34, 64, 0}, {62, 66, 8}, {130, 194, 4}, {1920, 1080, 0}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height << " slack " << slack);
    const PixelBuffer source =
        randomBgra(width, height, slack, static_cast<unsigned>(width * 7 + height));
    const BgraView view{source.bytes.data(), width, height, source.stride};
    PixelBuffer alone, shared;
    ASSERT_TRUE(convertBgraToI420(view, alone));
    // A buffer that held a larger picture before: every sample is written.
    shared.resizeI420(width + 2, height + 2);
    std::fill(shared.bytes.begin(), shared.bytes.end(), 0xAB);
    ASSERT_TRUE(convertBgraToI420(view, shared, &workers));
    ASSERT_EQ(shared.width, width);
    ASSERT_EQ(shared.height, height);
    ASSERT_EQ(shared.bytes.size(), alone.bytes.size());
    ASSERT_TRUE(shared.bytes == alone.bytes);
  }
}

}  // namespace
}  // namespace kiv
