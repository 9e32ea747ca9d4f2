#include "platform/media/ImageOps.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace kiv {

bool scaleBgra(const BgraView& source, PixelBuffer& target, ShrinkScratch* scratch) {
  if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) {
    return false;
  }
  // Shrinking by more than half: bilinear samples too few source pixels and
  // thin strokes (text) alias. libyuv's ARGB box filter averages only 2 x 2
  // pixels, which is exact for halving alone; so the picture is halved (each
  // output pixel the mean of 2 x 2) until at most a factor of 2 is left, and
  // that rest is bilinear: every source pixel counts.
  ShrinkScratch local;
  ShrinkScratch& halves = scratch ? *scratch : local;
  BgraView view = source;
  bool useFirst = true;
  while (view.width > 2 * target.width || view.height > 2 * target.height) {
    PixelBuffer& half = useFirst ? halves.first : halves.second;
    useFirst = !useFirst;
    half.resize(view.width > 2 * target.width ? (view.width + 1) / 2 : view.width,
                view.height > 2 * target.height ? (view.height + 1) / 2 : view.height);
    // libyuv's ARGB is BGRA in memory order, the layout of our buffers.
    if (libyuv::ARGBScale(view.pixels, view.stride, view.width, view.height, half.bytes.data(),
                          half.stride, half.width, half.height, libyuv::kFilterBox) != 0) {
      return false;
    }
    view = {half.bytes.data(), half.width, half.height, half.stride};
  }
  return libyuv::ARGBScale(view.pixels, view.stride, view.width, view.height, target.bytes.data(),
                           target.stride, target.width, target.height,
                           libyuv::kFilterBilinear) == 0;
}

void padWithEdges(const BgraView& source, int left, int top, PixelBuffer& target) {
  if (source.width <= 0 || source.height <= 0) return;
  for (int y = 0; y < target.height; ++y) {
    const int sy = std::clamp(y - top, 0, source.height - 1);
    const std::uint8_t* from = source.pixels + static_cast<std::size_t>(sy) * source.stride;
    std::uint8_t* to = target.row(y);
    // The covered span, then the edges repeated on either side.
    const int x0 = std::clamp(left, 0, target.width);
    const int x1 = std::clamp(left + source.width, 0, target.width);
    if (x1 > x0) std::memcpy(to + x0 * 4, from + (x0 - left) * 4, (x1 - x0) * 4);
    const std::uint8_t* first = from;
    const std::uint8_t* last = from + (source.width - 1) * 4;
    for (int x = 0; x < x0; ++x) std::memcpy(to + x * 4, first, 4);
    for (int x = std::max(x1, 0); x < target.width; ++x) {
      std::memcpy(to + x * 4, x < left ? first : last, 4);
    }
  }
}

void compositeCursor(const std::uint32_t* argb, int width, int height, int left, int top,
                     std::uint8_t* target, int targetWidth, int targetHeight, int targetStride) {
  for (int y = std::max(0, -top); y < height && top + y < targetHeight; ++y) {
    std::uint8_t* row = target + static_cast<std::size_t>(top + y) * targetStride;
    for (int x = std::max(0, -left); x < width && left + x < targetWidth; ++x) {
      const std::uint32_t pixel = argb[static_cast<std::size_t>(y) * width + x];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      std::uint8_t* out = row + (left + x) * 4;
      const std::uint32_t inverse = 255 - alpha;
      // Premultiplied source over opaque destination, per channel B, G, R.
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (pixel >> (8 * c)) & 0xff;
        out[c] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, s + (out[c] * inverse + 127) / 255));
      }
    }
  }
}

}  // namespace kiv
