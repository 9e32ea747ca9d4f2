#include "platform/media/I420Picture.h"

#include <cstddef>

namespace kiv {

void I420Picture::resize(int newWidth, int newHeight) {
  width = newWidth;
  height = newHeight;
  const std::size_t luma = static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight);
  y.resize(luma);
  u.resize(luma / 4);
  v.resize(luma / 4);
}

namespace {

// BT.709, 8-bit limited range, coefficients scaled by 2^8 (luma) and 2^10
// (chroma of a 2 x 2 sum):
//   Y  =  16 + ( 47 R + 157 G +  16 B) / 256
//   Cb = 128 + (-26 R -  86 G + 112 B) / 256
//   Cr = 128 + (112 R - 102 G -  10 B) / 256
inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
}

}  // namespace

bool convertBgraToI420(const PixelBuffer& source, I420Picture& target) {
  const int width = source.width;
  const int height = source.height;
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || target.width != width ||
      target.height != height || source.stride < width * 4) {
    return false;
  }
  const int halfWidth = width / 2;
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* top = source.row(row);
    const std::uint8_t* bottom = source.row(row + 1);
    std::uint8_t* yTop = target.y.data() + static_cast<std::size_t>(row) * width;
    std::uint8_t* yBottom = yTop + width;
    std::uint8_t* u = target.u.data() + static_cast<std::size_t>(row / 2) * halfWidth;
    std::uint8_t* v = target.v.data() + static_cast<std::size_t>(row / 2) * halfWidth;
    for (int x = 0; x < width; ++x) {
      yTop[x] = luma(top[4 * x], top[4 * x + 1], top[4 * x + 2]);
      yBottom[x] = luma(bottom[4 * x], bottom[4 * x + 1], bottom[4 * x + 2]);
    }
    for (int x = 0; x < halfWidth; ++x) {
      const std::uint8_t* a = top + 8 * x;
      const std::uint8_t* c = bottom + 8 * x;
      const int b = a[0] + a[4] + c[0] + c[4];
      const int g = a[1] + a[5] + c[1] + c[5];
      const int r = a[2] + a[6] + c[2] + c[6];
      u[x] = static_cast<std::uint8_t>(128 + ((-26 * r - 86 * g + 112 * b + 512) >> 10));
      v[x] = static_cast<std::uint8_t>(128 + ((112 * r - 102 * g - 10 * b + 512) >> 10));
    }
  }
  return true;
}

}  // namespace kiv
