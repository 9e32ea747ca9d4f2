#include "platform/media/I420Picture.h"

#include <cstddef>
#include <cstring>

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
//
// The rows are read as whole 32-bit pixels (B, G, R, X in memory order, so
// blue in the low byte on this little-endian target) in plain loops without
// branches, which the compiler turns into vector code; on x86-64 an AVX2
// version is picked at run time where the processor has it (not under the
// thread sanitizer, whose run time is not up yet when the loader picks it).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KIV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KIV_VECTOR_CLONES
#endif

inline std::uint32_t pixelAt(const std::uint8_t* row, int x) {
  std::uint32_t pixel;
  std::memcpy(&pixel, row + 4 * static_cast<std::size_t>(x), sizeof pixel);
  return pixel;
}

KIV_VECTOR_CLONES
void lumaRow(const std::uint8_t* __restrict row, std::uint8_t* __restrict y, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = pixelAt(row, x);
    const std::uint32_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
    y[x] = static_cast<std::uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
  }
}

KIV_VECTOR_CLONES
void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
               std::uint8_t* __restrict u, std::uint8_t* __restrict v, int halfWidth) {
  for (int x = 0; x < halfWidth; ++x) {
    const std::uint32_t a = pixelAt(top, 2 * x), b = pixelAt(top, 2 * x + 1);
    const std::uint32_t c = pixelAt(bottom, 2 * x), d = pixelAt(bottom, 2 * x + 1);
    const auto sum = [&](int shift) {
      return static_cast<int>(((a >> shift) & 0xff) + ((b >> shift) & 0xff) +
                              ((c >> shift) & 0xff) + ((d >> shift) & 0xff));
    };
    const int blue = sum(0), green = sum(8), red = sum(16);
    u[x] = static_cast<std::uint8_t>(128 + ((-26 * red - 86 * green + 112 * blue + 512) >> 10));
    v[x] = static_cast<std::uint8_t>(128 + ((112 * red - 102 * green - 10 * blue + 512) >> 10));
  }
}

}  // namespace

bool convertBgraToI420(const PixelBuffer& source, I420Picture& target) {
  const int width = source.width;
  const int height = source.height;
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || target.width != width ||
      target.height != height || source.stride < width * 4 ||
      source.bytes.size() < static_cast<std::size_t>(source.stride) * (height - 1) + width * 4) {
    return false;
  }
  const int halfWidth = width / 2;
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* top = source.row(row);
    const std::uint8_t* bottom = source.row(row + 1);
    std::uint8_t* yTop = target.y.data() + static_cast<std::size_t>(row) * width;
    lumaRow(top, yTop, width);
    lumaRow(bottom, yTop + width, width);
    chromaRow(top, bottom, target.u.data() + static_cast<std::size_t>(row / 2) * halfWidth,
              target.v.data() + static_cast<std::size_t>(row / 2) * halfWidth, halfWidth);
  }
  return true;
}

}  // namespace kiv
