#pragma once

// One captured picture, in one of two layouts:
//   - BGRA: 32-bit pixels in memory order (blue first), rows `stride` bytes
//     apart. The alpha byte carries no meaning (screens are opaque).
//   - I420: planar 4:2:0 with BT.709 limited-range values, even width and
//     height: the Y plane (rows `width` bytes apart, so `stride` is `width`),
//     then U and V (each width/2 x height/2), one after the other in `bytes`.
//     A capture stream makes these for a receiver that encodes video.
//
// Buffers travel between threads as shared_ptr<const PixelBuffer>: once handed
// on they are not written. A producer that recycles its buffers reuses one only
// when it holds the last reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kiv {

struct PixelBuffer {
  enum class Format { bgra, i420 };

  Format format = Format::bgra;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  static std::shared_ptr<PixelBuffer> make(int width, int height) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->resize(width, height);
    return buffer;
  }
  // BGRA of this size; keeps the allocation when it is large enough.
  void resize(int newWidth, int newHeight) {
    format = Format::bgra;
    width = newWidth;
    height = newHeight;
    stride = newWidth * 4;
    bytes.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(newHeight));
  }
  // I420 of this (even) size; keeps the allocation when it is large enough.
  void resizeI420(int newWidth, int newHeight) {
    format = Format::i420;
    width = newWidth;
    height = newHeight;
    stride = newWidth;
    const std::size_t luma =
        static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight);
    bytes.resize(luma + luma / 2);
  }
  std::uint8_t* row(int y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* row(int y) const {
    return bytes.data() + static_cast<std::size_t>(y) * stride;
  }
  // I420 planes: Y, then U, then V.
  std::size_t lumaSize() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  std::uint8_t* planeY() { return bytes.data(); }
  std::uint8_t* planeU() { return bytes.data() + lumaSize(); }
  std::uint8_t* planeV() { return bytes.data() + lumaSize() + lumaSize() / 4; }
  const std::uint8_t* planeY() const { return bytes.data(); }
  const std::uint8_t* planeU() const { return bytes.data() + lumaSize(); }
  const std::uint8_t* planeV() const { return bytes.data() + lumaSize() + lumaSize() / 4; }
};

}  // namespace kiv
