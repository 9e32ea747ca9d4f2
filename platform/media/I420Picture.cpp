#include "platform/media/I420Picture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <libyuv/convert_argb.h>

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
// branches, which the compiler turns into vector code; on x86-64 an AVX-512
// (x86-64-v4) or AVX2 version is picked at run time where the processor has it
// (not under the thread sanitizer, whose run time is not up yet when the
// loader picks it). With twice the vector width and two-register shuffles for
// splitting pixels and narrowing the sums, the AVX-512 version converts a 1080p
// picture in about half the time of the AVX2 one (0.45 ms against 0.85 ms).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KIV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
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

void convertRows(const BgraView& source, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const int width = source.width;
  const int halfWidth = width / 2;
  for (int row = 0; row < source.height; row += 2) {
    const std::uint8_t* top = source.pixels + static_cast<std::size_t>(row) * source.stride;
    const std::uint8_t* bottom = top + source.stride;
    std::uint8_t* yTop = y + static_cast<std::size_t>(row) * width;
    lumaRow(top, yTop, width);
    lumaRow(bottom, yTop + width, width);
    chromaRow(top, bottom, u + static_cast<std::size_t>(row / 2) * halfWidth,
              v + static_cast<std::size_t>(row / 2) * halfWidth, halfWidth);
  }
}

}  // namespace

bool convertBgraToI420(const PixelBuffer& source, I420Picture& target) {
  const int width = source.width;
  const int height = source.height;
  if (source.format != PixelBuffer::Format::bgra || width <= 0 || height <= 0 || width % 2 ||
      height % 2 || target.width != width || target.height != height || source.stride < width * 4 ||
      source.bytes.size() < static_cast<std::size_t>(source.stride) * (height - 1) + width * 4) {
    return false;
  }
  convertRows({source.bytes.data(), width, height, source.stride}, target.y.data(), target.u.data(),
              target.v.data());
  return true;
}

bool convertBgraToI420(const BgraView& source, PixelBuffer& target, RowWorkers* workers) {
  if (!source.pixels || source.width <= 0 || source.height <= 0 || source.width % 2 ||
      source.height % 2 || source.stride < source.width * 4) {
    return false;
  }
  target.resizeI420(source.width, source.height);
  if (!workers) {
    convertRows(source, target.planeY(), target.planeU(), target.planeV());
    return true;
  }
  // Bands of 64 rows (even, so no chroma row is split): 17 for a 1080p picture,
  // small enough that a helper that starts late still finds some.
  constexpr int kBandRows = 64;
  const int width = source.width;
  const int bands = (source.height + kBandRows - 1) / kBandRows;
  std::uint8_t* const y = target.planeY();
  std::uint8_t* const u = target.planeU();
  std::uint8_t* const v = target.planeV();
  workers->run(bands, [&](int band) {
    const int first = band * kBandRows;
    const int rows = std::min(kBandRows, source.height - first);
    const std::size_t chroma = static_cast<std::size_t>(first / 2) * (width / 2);
    convertRows({source.pixels + static_cast<std::size_t>(first) * source.stride, width, rows,
                 source.stride},
                y + static_cast<std::size_t>(first) * width, u + chroma, v + chroma);
  });
  return true;
}

bool convertI420ToBgra(const PixelBuffer& source, PixelBuffer& target) {
  if (source.format != PixelBuffer::Format::i420 || source.width <= 0 || source.height <= 0 ||
      source.bytes.size() < source.lumaSize() + source.lumaSize() / 2) {
    return false;
  }
  target.resize(source.width, source.height);
  const int half = source.width / 2;
  // libyuv's ARGB is BGRA in memory order; H420 is BT.709 limited range.
  return libyuv::H420ToARGB(source.planeY(), source.width, source.planeU(), half, source.planeV(),
                            half, target.bytes.data(), target.stride, source.width,
                            source.height) == 0;
}

}  // namespace kiv
