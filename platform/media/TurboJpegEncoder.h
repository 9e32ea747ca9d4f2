#pragma once

// A JPEG encoder of BGRA buffers (TurboJPEG), baseline, 4:2:0, reusing its
// handle and its output buffer from picture to picture.
//
// Thread: one thread at a time (the capture session's encode queue).
// Quality is on the 0...1 scale of the capture plan (0.88 becomes 88).

#include <memory>
#include <optional>

#include "platform/bytes/Bytes.h"
#include "platform/media/PixelBuffer.h"

namespace kiv {

class TurboJpegEncoder {
 public:
  // Absent when TurboJPEG cannot make a compressor.
  static std::unique_ptr<TurboJpegEncoder> make();
  ~TurboJpegEncoder();
  TurboJpegEncoder(const TurboJpegEncoder&) = delete;
  TurboJpegEncoder& operator=(const TurboJpegEncoder&) = delete;

  // The complete JPEG file, or nothing when the picture cannot be encoded.
  std::optional<Bytes> encode(const PixelBuffer& picture, double quality);

  // Maps the plan's 0...1 quality to TurboJPEG's 1...100.
  static int turboQuality(double quality);

 private:
  explicit TurboJpegEncoder(void* handle) : handle_(handle) {}
  void* handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace kiv
