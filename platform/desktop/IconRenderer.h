#pragma once

// Draws an image file into a square RGBA PNG: decoded with gdk-pixbuf (PNG,
// XPM, ICO and the other built-in loaders; SVG through librsvg's loader, drawn
// straight at the wanted size), scaled with high-quality interpolation to fit
// while keeping its proportions, centred on a transparent square, and encoded
// as an 8-bit RGBA PNG.
//
// Input is treated as hostile: only a regular file of 1 to `maxFileBytes` bytes
// is read (a FIFO or device never blocks the caller); a vector image (SVG) of
// more than `maxVectorBytes` is abandoned as soon as its format is known, before
// it is parsed, and a raster image larger than `maxPixels` as soon as its header
// says so, before its pixels are decoded. An icon drawn at 64 x 64 pixels needs
// no more: the caps bound the time a hostile or careless file can take.
// Anything that fails gives absent.
//
// Thread: any, but slow (tens of milliseconds for a large raster): callers on
// the loop thread hand it to a worker. gdk-pixbuf guards its loader modules
// itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

struct IconRenderLimits {
  std::size_t maxFileBytes = 4 * 1024 * 1024;
  std::size_t maxVectorBytes = 256 * 1024;
  std::size_t maxPixels = 1024 * 1024;
};

// A `size` x `size` PNG of the image at `path`, or absent.
std::optional<std::vector<std::uint8_t>> renderIconFile(const std::string& path, int size,
                                                        const IconRenderLimits& limits = {});

}  // namespace kiv
