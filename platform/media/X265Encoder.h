#pragma once

// An HEVC encoder of BGRA pictures of one fixed size (libx265), set up for
// screen streaming: preset ultrafast, tuned for zero latency (no lookahead,
// no B-frames: one picture in, one coded picture out), Main profile, average
// bit rate with a one-second buffer at 1.5 times that rate, BT.709 colour,
// closed GOPs (a forced key frame is an IDR), VPS/SPS/PPS repeated on every
// key frame, no encoder-information SEI, and a bounded number of threads
// (one frame at a time, its rows in wavefronts on a pool of one thread fewer
// than the CPUs this process may run on, at most eight and at least one: see
// poolThreads()). The pool threads keep the priority of the thread that made
// the encoder: libx265 would lower theirs as they start, and this library
// takes that request as done without a change (for every caller in the
// process: nothing in the program lowers a thread of its own).
//
// Pictures come as BGRA (converted here with BT.709) or as I420 already
// converted by the capture thread. Releasing the encoder joins its threads and
// frees its pictures (to the C library's allocator, which the program asks to
// give freed memory back once a phone's session ended).
//
// Pictures smaller than one coding tree block (32 x 32) are padded with their
// edge pixels to that size and the padding is cropped off again through the
// SPS's conformance window, so a decoder shows the picture at its own size.
//
// Thread: one thread at a time (the owner serialises calls). Not copyable.
// Sizes are pixels; the bit rate is bits per second; times are microseconds.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/HevcNalUnits.h"
#include "platform/media/PixelBuffer.h"

namespace kiv {

class X265Encoder {
 public:
  struct Settings {
    int width = 0;   // even, 2...4096
    int height = 0;  // even, 2...4096
    std::int64_t bitRate = 0;
    int frameRate = 24;
  };

  // What one picture gave.
  struct Result {
    enum class Kind {
      picture,    // `unit` holds the coded picture
      nothing,    // the encoder gave no picture for this input
      failed,     // the encoder reported an error (`code`)
      malformed,  // the encoder's units do not make a valid picture
    };
    Kind kind = Kind::nothing;
    HevcAccessUnit unit;
    int code = 0;
  };

  // Coding tree block size: pictures below it are padded.
  static constexpr int kBlockSize = 32;
  // The most worker threads one encoder uses. The pool is one thread fewer
  // than the CPUs in the process's affinity mask (the capture and loop
  // threads keep one), at least one and at most this: one picture's
  // wavefronts gain little from more. Measured at 1080p on eight cores: with
  // the machine idle, 7 threads code 60-66 pictures a second where 3 code 41;
  // with six cores kept busy by other programs, 27 against 29, both within
  // the 1/24 s budget.
  static constexpr int kMaxPoolThreads = 8;

  // Absent when the settings are out of range or libx265 refuses them.
  static std::unique_ptr<X265Encoder> make(const Settings& settings);
  ~X265Encoder();
  X265Encoder(const X265Encoder&) = delete;
  X265Encoder& operator=(const X265Encoder&) = delete;

  // Encodes `picture` (of the encoder's size) at `presentationTime`; forcing
  // makes it an IDR picture with parameter sets. A picture of another size
  // fails with code -1.
  Result encode(const PixelBuffer& picture, bool forceKeyFrame, std::int64_t presentationTime);

  const Settings& settings() const { return settings_; }
  // The worker threads libx265 may use for one encoder, for the CPUs the
  // calling thread may run on (its affinity mask; all online CPUs when the
  // mask cannot be read).
  static int poolThreads();
  // The pool for `cpus` usable CPUs.
  static int poolThreadsFor(int cpus);

 private:
  struct Handles;
  X265Encoder(const Settings& settings, std::unique_ptr<Handles> handles);

  Settings settings_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace kiv
