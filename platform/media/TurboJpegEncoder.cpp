/*
 * Compresses one picture per call into a buffer sized for the worst case, which grows when a
 * larger picture comes and otherwise stays as it is.
 */
#include "platform/media/TurboJpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace kiv {

std::unique_ptr<TurboJpegEncoder> TurboJpegEncoder::make() {
  tjhandle handle = tjInitCompress();
  if (!handle) return nullptr;
  return std::unique_ptr<TurboJpegEncoder>(new TurboJpegEncoder(handle));
}

TurboJpegEncoder::~TurboJpegEncoder() {
  if (buffer_) tjFree(buffer_);
  tjDestroy(handle_);
}

int TurboJpegEncoder::turboQuality(double quality) {
  // NaN and infinities have no usable rounding, so they take the lowest quality; 0.004 rounds to 0
  // and is raised to 1.
  if (!std::isfinite(quality)) return 1;
  return static_cast<int>(std::clamp(std::lround(quality * 100), 1L, 100L));
}

std::optional<Bytes> TurboJpegEncoder::encode(const PixelBuffer& picture, double quality) {
  if (picture.width <= 0 || picture.height <= 0 || picture.bytes.empty()) return std::nullopt;
  const unsigned long needed = tjBufSize(picture.width, picture.height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return std::nullopt;
  if (needed > capacity_) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    // A failed allocation records zero capacity, so the next call allocates again.
    capacity_ = buffer_ ? needed : 0;
    if (!buffer_) return std::nullopt;
  }
  // Goes in as the room available and comes back as the JPEG's length.
  unsigned long size = capacity_;
  if (tjCompress2(handle_, picture.bytes.data(), picture.width, picture.stride, picture.height,
                  TJPF_BGRX, &buffer_, &size, TJSAMP_420, turboQuality(quality),
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return std::nullopt;
  }
  return Bytes::copyOf({buffer_, size});
}

}  // namespace kiv
