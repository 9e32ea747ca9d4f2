#pragma once

// The HEVC encoder of one picture size for the capture output: it stamps
// strictly increasing presentation times, forces key frames on request, and
// hands back each coded picture as parameter sets (on key frames) and
// length-prefixed NAL units. The capture output keeps one per output size.
//
// Life: made per output size by the capture output's encode loop (`make`
// fails, with no encoder, for a size outside 2...4096 or odd, a bit rate of 0,
// or a compressor that cannot be made); released when the plan changes size, a
// failed frame drops it, or the output is deactivated or released; releasing
// it closes its compressor.
//
// Threads: `encode` may be called from any thread; calls are serialised, and
// the compressor runs on the calling thread (the capture output's encode
// queue). The completion runs exactly once, on the calling thread, once the
// compressor is done with the picture; the capture output passes it straight
// on to its encode queue, so it touches no capture state there.
//
//   encode queue: encode --> compressor --> completion --> encodeQueue.async(handle output)
//
// `timeLock` guards only the last presentation time. Times: the frame's time
// is system uptime in seconds; presentation times are microseconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/X265Encoder.h"
#include "protocol/Uuid.h"

namespace kiv {

class VideoEncoder {
  struct Key {};

 public:
  // One coded picture.
  struct Output {
    bool isKeyFrame = false;
    // On a key frame: VPS, SPS and PPS, each a bare unit; empty otherwise.
    std::vector<Bytes> parameterSets;
    // NAL units, each behind its 4-byte big-endian length.
    Bytes data;
  };

  // Why a picture gave no output. No user-facing text: the capture output shows its own.
  struct EncodeError {
    enum class Kind {
      status,           // the compressor refused the picture or failed (`status`)
      malformedOutput,  // its output does not make a picture
    };
    Kind kind = Kind::status;
    std::int32_t status = 0;
  };

  // Success with an output, success with nothing (the compressor gave no picture),
  // or a failure.
  struct Result {
    std::optional<Output> output;
    std::optional<EncodeError> error;
  };
  using Completion = std::function<void(Result)>;

  // The compressor under an encoder, for one picture size: encodes one picture
  // at a presentation time (microseconds), forcing a key frame when asked.
  using Compress =
      std::function<X265Encoder::Result(const PixelBuffer&, bool forceKeyFrame, std::int64_t)>;
  // Makes the compressor; a null result means it cannot be made.
  using MakeCompress = std::function<Compress(const X265Encoder::Settings&)>;

  // The program's compressor: libx265.
  static MakeCompress x265();

  // Absent when the size is odd or outside 2...4096, the bit rate (bits per
  // second) is not above 0, or the compressor cannot be made.
  static std::shared_ptr<VideoEncoder> make(std::int64_t width, std::int64_t height,
                                            std::int64_t bitRate, int frameRate,
                                            const MakeCompress& makeCompress = x265());
  VideoEncoder(Key, std::int64_t width, std::int64_t height, Compress compress);
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes `picture` as the frame of uptime `time` (seconds); `completion`
  // runs exactly once, on the calling thread.
  void encode(const std::shared_ptr<const PixelBuffer>& picture, bool forceKeyFrame,
              const Completion& completion, double time);

  // The presentation time (microseconds) of a frame at uptime `seconds` after
  // one at `last`: the time itself, or one microsecond after `last` when it is
  // not later.
  static std::int64_t nextPresentationTime(double seconds, std::int64_t last);

  const Uuid& streamID() const { return streamID_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

 private:
  const Uuid streamID_;
  const std::int64_t width_;
  const std::int64_t height_;
  // Serialises calls into the compressor.
  std::mutex compressLock_;
  Compress compress_;
  std::mutex timeLock_;
  std::int64_t lastTime_ = 0;
};

}  // namespace kiv
