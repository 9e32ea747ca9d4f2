#pragma once

// Pure rules on HEVC (H.265) NAL units, any thread: sorting an encoder's
// units of one picture into what travels with a video frame, and the picture
// size an SPS announces, with a way to crop it through the SPS's conformance
// window (used when a picture smaller than the encoder accepts is padded).
//
// Units here are bare NAL units: the 2-byte header and the payload, without a
// start code or length prefix. Sizes are luma pixels.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/bytes/Bytes.h"

namespace kiv {

namespace hevc {
inline constexpr int kVps = 32;
inline constexpr int kSps = 33;
inline constexpr int kPps = 34;
// Intra random access point pictures (BLA, IDR, CRA and reserved IRAP types).
inline constexpr int kFirstIrap = 16;
inline constexpr int kLastIrap = 23;
// Types below this are coded slices.
inline constexpr int kFirstNonVcl = 32;
}  // namespace hevc

// The type of a unit (bits 1...6 of its first byte); -1 for a unit shorter than its header.
int hevcNalType(std::span<const std::uint8_t> unit);

// One coded picture in the frame's form.
struct HevcAccessUnit {
  // The picture is a random access point (IDR, CRA or BLA).
  bool isKeyFrame = false;
  // On a key frame: VPS, SPS and PPS in that order, bare; empty otherwise.
  std::vector<Bytes> parameterSets;
  // Every other unit, in order, each behind its length as a 4-byte big-endian integer.
  Bytes data;
};

// Sorts the units of one picture. Parameter sets go to `parameterSets` on a key
// frame and are left out of other frames; every other unit goes to `data`.
// Absent when the picture is malformed: a unit shorter than its 2-byte header
// or longer than a 32-bit length, no coded slice, or a key frame that lacks
// one of VPS, SPS and PPS or repeats one.
std::optional<HevcAccessUnit> makeHevcAccessUnit(
    std::span<const std::span<const std::uint8_t>> units);

struct HevcPictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const HevcPictureSize&) const = default;
};

// The size of the picture an SPS (bare unit) announces after its conformance
// window is cropped; absent when the SPS cannot be read (4:2:0, 4:2:2 and
// 4:4:4 are understood, several temporal sub-layers too).
std::optional<HevcPictureSize> hevcSpsCroppedSize(std::span<const std::uint8_t> sps);

// The same SPS with `extraRight` and `extraBottom` luma pixels more cropped off
// by its conformance window (added to what it already crops). Both must be
// multiples of the chroma subsampling. Absent when the SPS cannot be read or
// the crop would leave no picture.
std::optional<Bytes> hevcSpsWithExtraCrop(std::span<const std::uint8_t> sps, int extraRight,
                                          int extraBottom);

}  // namespace kiv
