/*
 * Maps the live stream's records to and from JSON. Each record's field list is a single lambda
 * used by both its writeJson and its readJson, so a field added to the list is written and read
 * alike. The geometric records come first because frames, cursor states and viewport requests
 * embed them. The codec is the exception: it is an enum written as a text name, with a pair of
 * functions converting between the two.
 */
#include "protocol/KivStreamRecords.h"

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

constexpr auto kPointFields = [](auto& io, auto& v) {
  io("x", v.x);
  io("y", v.y);
};

constexpr auto kSizeFields = [](auto& io, auto& v) {
  io("width", v.width);
  io("height", v.height);
};

// A rectangle travels as origin and size, not as two corners: its right edge is x + width, and x
// 0.25 with width 0.5 ends at 0.75.
constexpr auto kRectFields = [](auto& io, auto& v) {
  io("x", v.x);
  io("y", v.y);
  io("width", v.width);
  io("height", v.height);
};

// The members from cursor onwards are optional in KivFrame; jpeg, width and height are not.
constexpr auto kFrameFields = [](auto& io, auto& v) {
  io("jpeg", v.jpeg);
  io("width", v.width);
  io("height", v.height);
  io("cursor", v.cursor);
  io("canvasWidth", v.canvasWidth);
  io("canvasHeight", v.canvasHeight);
  io("region", v.region);
  io("streamID", v.streamID);
  io("sequence", v.sequence);
};

// No member of KivVideoFrame is optional, in contrast to KivFrame. A frame without parameter sets
// has an empty list, and validate(const KivVideoFrame&) ties that list to isKeyFrame.
constexpr auto kVideoFrameFields = [](auto& io, auto& v) {
  io("codec", v.codec);
  io("streamID", v.streamID);
  io("sequence", v.sequence);
  io("isKeyFrame", v.isKeyFrame);
  io("parameterSets", v.parameterSets);
  io("data", v.data);
  io("width", v.width);
  io("height", v.height);
  io("canvasWidth", v.canvasWidth);
  io("canvasHeight", v.canvasHeight);
  io("region", v.region);
};

constexpr auto kReceiptFields = [](auto& io, auto& v) {
  io("streamID", v.streamID);
  io("sequence", v.sequence);
};

// point, normalizedSize and shapeID are optional, whereas acknowledgedMove is a plain number whose
// 0 means that no move was applied.
constexpr auto kCursorStateFields = [](auto& io, auto& v) {
  io("streamID", v.streamID);
  io("point", v.point);
  io("acknowledgedMove", v.acknowledgedMove);
  io("normalizedSize", v.normalizedSize);
  io("shapeID", v.shapeID);
};

constexpr auto kCursorShapeFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("png", v.png);
  io("hotspotX", v.hotspotX);
  io("hotspotY", v.hotspotY);
};

constexpr auto kViewportFields = [](auto& io, auto& v) {
  io("region", v.region);
  io("pixelWidth", v.pixelWidth);
  io("pixelHeight", v.pixelHeight);
};

}  // namespace

// The argument is ignored because hevc is the only codec. A second enumerator needs a real choice
// here, or it would be written as "hevc" and read back as the wrong codec.
std::string_view rawValue(KivVideoCodec) {
  return "hevc";
}

// The match is exact and case-sensitive: "hevc" gives the codec, "HEVC" gives nullopt. Keep this
// in step with rawValue so that a written name can be read again.
std::optional<KivVideoCodec> kivVideoCodecFromRawValue(std::string_view raw) {
  if (raw == "hevc") return KivVideoCodec::hevc;
  return std::nullopt;
}

void writeJson(json::JsonWriter& w, const KivPoint& v) {
  writeRecord(w, v, kPointFields);
}
void readJson(json::JsonValue j, KivPoint& v) {
  readRecord(j, v, kPointFields);
}
void writeJson(json::JsonWriter& w, const KivSize& v) {
  writeRecord(w, v, kSizeFields);
}
void readJson(json::JsonValue j, KivSize& v) {
  readRecord(j, v, kSizeFields);
}
void writeJson(json::JsonWriter& w, const KivRect& v) {
  writeRecord(w, v, kRectFields);
}
void readJson(json::JsonValue j, KivRect& v) {
  readRecord(j, v, kRectFields);
}
void writeJson(json::JsonWriter& w, KivVideoCodec v) {
  w.string(rawValue(v));
}
// The parser is passed along, so an unknown name shows up as nullopt in readRawText and is not
// replaced by a default codec here.
void readJson(json::JsonValue j, KivVideoCodec& v) {
  v = readRawText(j, kivVideoCodecFromRawValue);
}
void writeJson(json::JsonWriter& w, const KivFrame& v) {
  writeRecord(w, v, kFrameFields);
}
void readJson(json::JsonValue j, KivFrame& v) {
  readRecord(j, v, kFrameFields);
}
void writeJson(json::JsonWriter& w, const KivVideoFrame& v) {
  writeRecord(w, v, kVideoFrameFields);
}
void readJson(json::JsonValue j, KivVideoFrame& v) {
  readRecord(j, v, kVideoFrameFields);
}
void writeJson(json::JsonWriter& w, const KivFrameReceipt& v) {
  writeRecord(w, v, kReceiptFields);
}
void readJson(json::JsonValue j, KivFrameReceipt& v) {
  readRecord(j, v, kReceiptFields);
}
void writeJson(json::JsonWriter& w, const KivCursorState& v) {
  writeRecord(w, v, kCursorStateFields);
}
void readJson(json::JsonValue j, KivCursorState& v) {
  readRecord(j, v, kCursorStateFields);
}
void writeJson(json::JsonWriter& w, const KivCursorShape& v) {
  writeRecord(w, v, kCursorShapeFields);
}
void readJson(json::JsonValue j, KivCursorShape& v) {
  readRecord(j, v, kCursorShapeFields);
}
void writeJson(json::JsonWriter& w, const KivViewportRequest& v) {
  writeRecord(w, v, kViewportFields);
}
void readJson(json::JsonValue j, KivViewportRequest& v) {
  readRecord(j, v, kViewportFields);
}

}  // namespace kiv
