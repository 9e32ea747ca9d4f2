/*
 * Wraps a compressor function, fixed to one picture size, behind validation, time stamping and a
 * common result form. `make` checks the settings before it asks for a compressor. `encode` takes a
 * time stamp under one lock, compresses under another, translates the compressor's answer and
 * reports it after both locks are released.
 */
#include "capture/VideoEncoder.h"

#include <cmath>

namespace kiv {

VideoEncoder::MakeCompress VideoEncoder::x265() {
  return [](const X265Encoder::Settings& settings) -> Compress {
    // Shared ownership lets the closure be copied, as std::function requires; the encoder lives
    // until the last copy of the closure is gone.
    std::shared_ptr<X265Encoder> encoder = X265Encoder::make(settings);
    if (!encoder) return nullptr;
    return [encoder](const PixelBuffer& picture, bool forceKeyFrame, std::int64_t time) {
      return encoder->encode(picture, forceKeyFrame, time);
    };
  };
}

std::shared_ptr<VideoEncoder> VideoEncoder::make(std::int64_t width, std::int64_t height,
                                                 std::int64_t bitRate, int frameRate,
                                                 const MakeCompress& makeCompress) {
  // Checked in 64 bits before the casts below, so narrowing to int cannot change a size.
  const auto inRange = [](std::int64_t size) { return size >= 2 && size <= 4096 && size % 2 == 0; };
  if (!inRange(width) || !inRange(height) || bitRate <= 0 || !makeCompress) return nullptr;
  Compress compress =
      makeCompress({static_cast<int>(width), static_cast<int>(height), bitRate, frameRate});
  if (!compress) return nullptr;
  return std::make_shared<VideoEncoder>(Key{}, width, height, std::move(compress));
}

VideoEncoder::VideoEncoder(Key, std::int64_t width, std::int64_t height, Compress compress)
    : streamID_(Uuid::random()), width_(width), height_(height), compress_(std::move(compress)) {}

// With `last` at 0, 2.5 seconds gives 2500000; a second frame at 2.5 gives 2500001. The comparison
// is negated so that NaN also takes the fallback, and the 9.2e18 limit lies just under the 64-bit
// maximum, keeping the cast defined.
std::int64_t VideoEncoder::nextPresentationTime(double seconds, std::int64_t last) {
  const double micros = std::round(seconds * 1e6);
  // Beyond what 64 bits hold (or not a number): one step after the last.
  if (!(micros > static_cast<double>(last)) || micros >= 9.2e18) return last + 1;
  return static_cast<std::int64_t>(micros);
}

void VideoEncoder::encode(const std::shared_ptr<const PixelBuffer>& picture, bool forceKeyFrame,
                          const Completion& completion, double time) {
  std::int64_t presentationTime;
  {
    std::lock_guard lock(timeLock_);
    presentationTime = lastTime_ = nextPresentationTime(time, lastTime_);
  }
  Result result;
  // A missing picture fails with status -1 without reaching the compressor, though it has already
  // used up a presentation time.
  if (!picture) {
    result.error = EncodeError{EncodeError::Kind::status, -1};
  } else {
    X265Encoder::Result coded;
    {
      std::lock_guard lock(compressLock_);
      coded = compress_(*picture, forceKeyFrame, presentationTime);
    }
    switch (coded.kind) {
      case X265Encoder::Result::Kind::picture:
        result.output = Output{coded.unit.isKeyFrame, std::move(coded.unit.parameterSets),
                               std::move(coded.unit.data)};
        break;
      // Neither output nor error is set, which tells the completion that the call succeeded
      // without a picture.
      case X265Encoder::Result::Kind::nothing:
        break;
      case X265Encoder::Result::Kind::failed:
        result.error = EncodeError{EncodeError::Kind::status, coded.code};
        break;
      case X265Encoder::Result::Kind::malformed:
        result.error = EncodeError{EncodeError::Kind::malformedOutput, 0};
        break;
    }
  }
  // No lock is held here, so the completion may call `encode` again. An empty completion is
  // accepted.
  auto done = completion;
  if (done) done(std::move(result));
}

}  // namespace kiv
