#pragma once

// Draws an image file into a square RGBA PNG: decoded with gdk-pixbuf (PNG,
// XPM, ICO and the other built-in loaders; SVG through librsvg's loader, drawn
// straight at the wanted size), scaled with high-quality interpolation to fit
// while keeping its proportions, centred on a transparent square, and encoded
// as an 8-bit RGBA PNG.
//
// Input is treated as hostile: only a regular file of 1 to `maxFileBytes` bytes
// is read (a FIFO or device never blocks the caller), and a raster image larger
// than `maxPixels` is abandoned as soon as its header says so, before its
// pixels are decoded. Anything that fails gives absent.
//
// Thread: gdk-pixbuf's loader modules are global; call from one thread (the
// loop thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

struct IconRenderLimits {
  std::size_t maxFileBytes = 4 * 1024 * 1024;
  std::size_t maxPixels = 4096 * 4096;
};

// A `size` x `size` PNG of the image at `path`, or absent.
std::optional<std::vector<std::uint8_t>> renderIconFile(const std::string& path, int size,
                                                        const IconRenderLimits& limits = {});

}  // namespace kiv
