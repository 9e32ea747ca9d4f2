#pragma once

// A planar 4:2:0 picture (Y, then U and V at half size each way) in limited
// range, and the conversion of BGRA buffers into it with the BT.709 matrix,
// the colour space the HEVC stream announces. Pure, one caller at a time per
// picture (which may share the rows out to RowWorkers).

#include <cstdint>
#include <vector>

#include "platform/media/ImageOps.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/RowWorkers.h"

namespace kiv {

struct I420Picture {
  int width = 0;                // even
  int height = 0;               // even
  std::vector<std::uint8_t> y;  // width x height, rows `width` apart
  std::vector<std::uint8_t> u;  // width/2 x height/2
  std::vector<std::uint8_t> v;

  // Keeps the allocations when they are large enough.
  void resize(int newWidth, int newHeight);
};

// Converts `source` (even width and height, equal to `target`'s after resize)
// with BT.709 limited-range coefficients; each chroma sample is the mean of
// its 2 x 2 block. False when the sizes are odd, empty or differ.
bool convertBgraToI420(const PixelBuffer& source, I420Picture& target);

// The same conversion from BGRA rows owned elsewhere (an X shared-memory image)
// into an I420 buffer, which it sizes to the source. False when the source's
// size is odd or empty. With `workers`, bands of rows are converted on its
// helpers and the calling thread at once; the result is the same.
bool convertBgraToI420(const BgraView& source, PixelBuffer& target, RowWorkers* workers = nullptr);

// An I420 buffer back to BGRA (BT.709 limited range), for an encoder that takes
// BGRA only. False when `source` is not I420.
bool convertI420ToBgra(const PixelBuffer& source, PixelBuffer& target);

}  // namespace kiv
