// The cursor stream's PNG rendering: the image resampled to twice its point
// size and written as an 8-bit RGBA PNG with libpng.

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <vector>

#include "capture/CursorStream.h"
#include "protocol/KivValueRules.h"

namespace kiv {
namespace {

struct PngSink {
  std::vector<std::uint8_t>* bytes;
  bool overflow = false;
};

void writeToSink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // The shape's byte limit: a larger file could never be sent.
  if (sink->bytes->size() + length > kMaxCursorShapePngBytes) {
    sink->overflow = true;
    png_error(png, "cursor PNG over its byte limit");
  }
  sink->bytes->insert(sink->bytes->end(), data, data + length);
}

// libpng needs a flush function: without one it flushes its I/O pointer as a
// FILE*, which the sink is not.
void flushSink(png_structp) {
  // Nothing to do: the bytes are already in memory.
}

// libpng reports errors by longjmp: nothing with a destructor lives in this
// frame, every buffer belongs to the caller.
bool encodeRgba(png_bytepp rows, std::uint32_t width, std::uint32_t height, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, &writeToSink, &flushSink);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<Bytes> renderCursorPNG(const CursorImage& image) {
  if (!(image.pointWidth > 0) || !(image.pointHeight > 0) || image.pixelWidth == 0 ||
      image.pixelHeight == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.pixelWidth) * image.pixelHeight) {
    return std::nullopt;
  }
  const double targetWidth = std::ceil(2 * image.pointWidth);
  const double targetHeight = std::ceil(2 * image.pointHeight);
  if (targetWidth < 1 || targetWidth > kMaxCursorShapePixels || targetHeight < 1 ||
      targetHeight > kMaxCursorShapePixels) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(targetWidth);
  const auto height = static_cast<std::uint32_t>(targetHeight);

  // Nearest sample: at scale 1 every pixel becomes a 2 x 2 block, exactly.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t sourceY = std::min<std::uint64_t>(
        std::uint64_t{y} * image.pixelHeight / height, image.pixelHeight - 1);
    std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    rows[y] = row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t sourceX = std::min<std::uint64_t>(
          std::uint64_t{x} * image.pixelWidth / width, image.pixelWidth - 1);
      const std::uint32_t argb =
          image.pixels[static_cast<std::size_t>(sourceY) * image.pixelWidth + sourceX];
      row[x * 4 + 0] = static_cast<std::uint8_t>(argb >> 16);
      row[x * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
      row[x * 4 + 2] = static_cast<std::uint8_t>(argb);
      row[x * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
  }
  std::vector<std::uint8_t> bytes;
  PngSink sink{&bytes};
  if (!encodeRgba(rows.data(), width, height, &sink)) return std::nullopt;
  return Bytes(std::move(bytes));
}

}  // namespace kiv
