#pragma once

// Small builders of valid wire values for the validation and framing tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "protocol/KivProtocolError.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv::samples {

// The error a call throws, or nothing when it returns.
inline std::optional<KivProtocolError> errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const KivProtocolException& e) {
    return e.error;
  }
  return std::nullopt;
}

// A PNG signature and IHDR chunk for an 8-bit RGBA image, padded with zero bytes to `size`.
inline Bytes png(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
  std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.insert(b.end(), {8, 6, 0, 0, 0});
  b.resize(size, 0);
  return Bytes(std::move(b));
}

// `count` units of `unitLength` bytes, each behind its 4-byte big-endian length.
inline Bytes lengthPrefixedUnits(std::size_t count, std::size_t unitLength) {
  std::vector<std::uint8_t> b;
  b.reserve(count * (4 + unitLength));
  for (std::size_t i = 0; i < count; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      b.push_back(static_cast<std::uint8_t>(unitLength >> shift));
    }
    b.insert(b.end(), unitLength, static_cast<std::uint8_t>(i));
  }
  return Bytes(std::move(b));
}

inline Uuid sampleUuid(std::uint8_t seed) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return Uuid(bytes);
}

inline KivVideoFrame videoFrame(bool keyFrame, std::size_t unitLength = 100) {
  KivVideoFrame f;
  f.streamID = sampleUuid(1);
  f.sequence = 7;
  f.isKeyFrame = keyFrame;
  if (keyFrame) f.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01}};
  f.data = lengthPrefixedUnits(2, unitLength);
  f.width = 1280;
  f.height = 800;
  f.canvasWidth = 2560;
  f.canvasHeight = 1600;
  f.region = {0, 0, 1, 1};
  return f;
}

// A minimal JPEG-looking payload of `size` bytes (starts FF D8).
inline Bytes jpeg(std::size_t size) {
  std::vector<std::uint8_t> b(size, 0x5A);
  if (size > 0) b[0] = 0xFF;
  if (size > 1) b[1] = 0xD8;
  return Bytes(std::move(b));
}

}  // namespace kiv::samples
