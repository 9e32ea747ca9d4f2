#pragma once

// Pure picture operations on BGRA rows, any thread.

#include <cstdint>

#include "platform/media/PixelBuffer.h"

namespace kiv {

// A view of BGRA pixels owned elsewhere (an X shared-memory image, a buffer).
struct BgraView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Room for the intermediate pictures of a large shrink, kept by a caller that
// scales often so that they are not allocated for every picture.
struct ShrinkScratch {
  PixelBuffer first;
  PixelBuffer second;
};

// Scales `source` to `target`'s size: bilinear, a plain copy at equal size, and
// averaging every source pixel (no aliasing of thin lines and text) when it
// shrinks by more than 2x either way. False when either size is empty.
bool scaleBgra(const BgraView& source, PixelBuffer& target, ShrinkScratch* scratch = nullptr);

// Fills `target` (already sized) from `source` placed at (`left`, `top`) inside
// it; pixels of `target` that `source` does not cover repeat the nearest edge
// pixel of `source`. Used where a capture rectangle reaches past the display.
void padWithEdges(const BgraView& source, int left, int top, PixelBuffer& target);

// Draws a cursor image (premultiplied ARGB, one 32-bit value per pixel, row by
// row) with its top-left corner at (`left`, `top`) of `target`, clipped.
void compositeCursor(const std::uint32_t* argb, int width, int height, int left, int top,
                     std::uint8_t* target, int targetWidth, int targetHeight, int targetStride);

}  // namespace kiv
