#pragma once

// One captured picture: 32-bit BGRA pixels in memory order (blue first), rows
// `stride` bytes apart. The alpha byte carries no meaning (screens are opaque).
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
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  static std::shared_ptr<PixelBuffer> make(int width, int height) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->resize(width, height);
    return buffer;
  }
  // Keeps the allocation when it is large enough.
  void resize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
    stride = newWidth * 4;
    bytes.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(newHeight));
  }
  std::uint8_t* row(int y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* row(int y) const {
    return bytes.data() + static_cast<std::size_t>(y) * stride;
  }
};

}  // namespace kiv
