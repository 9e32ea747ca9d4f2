#pragma once

// The records of the live stream: JPEG and HEVC pictures of the shared
// display, the phone's receipts, the pointer's position and image, the region
// the phone wants to see, and the small geometric records they embed.
// Plain values: no state, any thread. Limits are checked by message
// validation (and the producers' own validators), not here.
//
// Normalised coordinates are fractions of the display's width and height,
// origin at its top-left corner, y downwards: the whole display is
// (0, 0, 1, 1). Canvas and picture sizes are pixels.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

struct KivPoint {
  double x = 0;
  double y = 0;
  bool operator==(const KivPoint&) const = default;
};

struct KivSize {
  double width = 0;
  double height = 0;
  bool operator==(const KivSize&) const = default;
};

// A normalised rectangle.
struct KivRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const KivRect&) const = default;
};

enum class KivVideoCodec : std::uint8_t { hevc };

std::string_view rawValue(KivVideoCodec value);
std::optional<KivVideoCodec> kivVideoCodecFromRawValue(std::string_view raw);

// One JPEG picture of the shared display. No equality: frames are compared
// by their stream and sequence where that matters.
struct KivFrame {
  // The complete JPEG file (begins FF D8).
  Bytes jpeg;
  // The picture's size in pixels.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // A normalised pointer position; the computer leaves it absent.
  std::optional<KivPoint> cursor;
  // The whole display in pixels; both present or both absent.
  std::optional<std::int64_t> canvasWidth;
  std::optional<std::int64_t> canvasHeight;
  // The part of the display the picture shows, normalised.
  std::optional<KivRect> region;
  // The run of frames of one capture session.
  std::optional<Uuid> streamID;
  // 1 for the first frame of the run, then one more per frame.
  std::optional<std::uint64_t> sequence;
};

// One HEVC picture of the shared display.
struct KivVideoFrame {
  KivVideoCodec codec = KivVideoCodec::hevc;
  // One encoder's output; receipts and key-frame requests name it.
  Uuid streamID;
  // 1 for the encoder's first frame, then one more per frame; never 0.
  std::uint64_t sequence = 0;
  bool isKeyFrame = false;
  // On a key frame the encoder's parameter sets (one NAL unit each, no
  // length prefix); empty otherwise.
  std::vector<Bytes> parameterSets;
  // NAL units, each behind its 32-bit big-endian length.
  Bytes data;
  // The coded picture's size in pixels.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The whole display in pixels.
  std::int64_t canvasWidth = 0;
  std::int64_t canvasHeight = 0;
  KivRect region;

  bool operator==(const KivVideoFrame&) const = default;
};

// The phone's acknowledgement of a video frame and of every earlier one.
struct KivFrameReceipt {
  Uuid streamID;
  std::uint64_t sequence = 0;
  bool operator==(const KivFrameReceipt&) const = default;
};

// The pointer as the phone should draw it.
struct KivCursorState {
  // The cursor stream announced in the host status.
  Uuid streamID;
  // Normalised to the streamed display; absent when the pointer is elsewhere.
  std::optional<KivPoint> point;
  // The latest sequenced pointer move of the phone the computer applied; 0: none.
  std::uint64_t acknowledgedMove = 0;
  // The pointer's size as fractions of the display's width and height.
  std::optional<KivSize> normalizedSize;
  // The `id` of a shape already sent.
  std::optional<std::int64_t> shapeID;

  bool operator==(const KivCursorState&) const = default;
};

// One pointer image.
struct KivCursorShape {
  std::int64_t id = 0;
  // A PNG file of at most 256 by 256 pixels.
  Bytes png;
  // The hot spot as fractions of the image's width and height.
  double hotspotX = 0;
  double hotspotY = 0;

  bool operator==(const KivCursorShape&) const = default;
};

// The region the phone wants to see and the pixel size it shows it at.
struct KivViewportRequest {
  KivRect region;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;

  bool operator==(const KivViewportRequest&) const = default;
};

// The whole display (region 0, 0, 1, 1), `pixels` wide and high.
constexpr KivViewportRequest fullDisplayViewport(std::int64_t pixels) {
  return KivViewportRequest{KivRect{0, 0, 1, 1}, pixels, pixels};
}

void writeJson(json::JsonWriter& writer, const KivPoint& value);
void readJson(json::JsonValue json, KivPoint& out);
void writeJson(json::JsonWriter& writer, const KivSize& value);
void readJson(json::JsonValue json, KivSize& out);
void writeJson(json::JsonWriter& writer, const KivRect& value);
void readJson(json::JsonValue json, KivRect& out);
void writeJson(json::JsonWriter& writer, KivVideoCodec value);
void readJson(json::JsonValue json, KivVideoCodec& out);
void writeJson(json::JsonWriter& writer, const KivFrame& value);
void readJson(json::JsonValue json, KivFrame& out);
// The video frame's JSON object, `data` included (as base64); the binary
// framing writes its header with `data` empty.
void writeJson(json::JsonWriter& writer, const KivVideoFrame& value);
void readJson(json::JsonValue json, KivVideoFrame& out);
void writeJson(json::JsonWriter& writer, const KivFrameReceipt& value);
void readJson(json::JsonValue json, KivFrameReceipt& out);
void writeJson(json::JsonWriter& writer, const KivCursorState& value);
void readJson(json::JsonValue json, KivCursorState& out);
void writeJson(json::JsonWriter& writer, const KivCursorShape& value);
void readJson(json::JsonValue json, KivCursorShape& out);
void writeJson(json::JsonWriter& writer, const KivViewportRequest& value);
void readJson(json::JsonValue json, KivViewportRequest& out);

}  // namespace kiv
