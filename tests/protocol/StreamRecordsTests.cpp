// The stream records: their JSON form and equality.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/KivJsonCoding.h"
#include "protocol/KivStreamRecords.h"

namespace kiv {
namespace {

// The two constants spell the same identifier and must be changed together. The text carries its
// JSON quotes, and the parse result is dereferenced without a check.
const Uuid kStream = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
const std::string kStreamText = "\"0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\"";

// The reader lives for one call, so the decoded record must not depend on it afterwards.
template <class T>
T decode(const std::string& text) {
  json::JsonReader reader;
  return decodeJson<T>(reader, text);
}

TEST(StreamRecords, FrameGoldenJson) {
  KivFrame frame;
  frame.jpeg = Bytes{0xFF, 0xD8, 0xFF};
  frame.width = 640;
  frame.height = 400;
  frame.cursor = KivPoint{0.5, 0.25};
  frame.canvasWidth = 2880;
  frame.canvasHeight = 1800;
  frame.region = KivRect{0, 0.5, 1, 0.5};
  frame.streamID = kStream;
  frame.sequence = 7;
  // FF D8 FF is 24 bits and gives exactly the four characters "/9j/" without padding. Doubles with
  // a whole value are written without a decimal point, as in "x":0.
  const std::string json =
      "{\"jpeg\":\"/9j/\",\"width\":640,\"height\":400,\"cursor\":{\"x\":0.5,\"y\":0.25},"
      "\"canvasWidth\":2880,\"canvasHeight\":1800,\"region\":{\"x\":0,\"y\":0.5,\"width\":1,"
      "\"height\":0.5},\"streamID\":" +
      kStreamText + ",\"sequence\":7}";
  EXPECT_EQ(encodeJson(frame), json);
  const auto decoded = decode<KivFrame>(json);
  EXPECT_EQ(decoded.jpeg, frame.jpeg);
  EXPECT_EQ(decoded.cursor, frame.cursor);
  EXPECT_EQ(decoded.region, frame.region);
  EXPECT_EQ(decoded.streamID, frame.streamID);
  EXPECT_EQ(decoded.sequence, frame.sequence);
  EXPECT_EQ(decoded.canvasHeight, frame.canvasHeight);
}

TEST(StreamRecords, MinimalFrameStaysMinimal) {
  // Mixes an unknown nested value, keys in another order and a null cursor. The null reads the
  // same as a missing key, and neither it nor the unknown key comes back when the frame is
  // encoded.
  const auto frame = decode<KivFrame>(
      "{\"unknown\":[1,{\"a\":null}],\"height\":2,\"width\":3,\"jpeg\":\"/9g=\",\"cursor\":null}");
  EXPECT_FALSE(frame.cursor || frame.canvasWidth || frame.canvasHeight || frame.region ||
               frame.streamID || frame.sequence);
  EXPECT_EQ(encodeJson(frame), "{\"jpeg\":\"/9g=\",\"width\":3,\"height\":2}");
}

TEST(StreamRecords, VideoFrameGoldenJsonAndRequiredFields) {
  KivVideoFrame frame;
  frame.streamID = kStream;
  frame.sequence = 1;
  frame.isKeyFrame = true;
  frame.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01}, Bytes{0x44, 0x01}};
  // One unit in its framed form: a 4-byte big-endian length of 2, then two bytes. The record
  // carries it as plain base64.
  frame.data = Bytes{0, 0, 0, 2, 0x26, 0x01};
  frame.width = 1280;
  frame.height = 800;
  frame.canvasWidth = 2560;
  frame.canvasHeight = 1600;
  frame.region = KivRect{0, 0, 1, 1};
  // The codec key is expected although the test sets no such field on the frame.
  const std::string json = "{\"codec\":\"hevc\",\"streamID\":" + kStreamText +
                           ",\"sequence\":1,\"isKeyFrame\":true,\"parameterSets\":[\"QAE=\","
                           "\"QgE=\",\"RAE=\"],\"data\":\"AAAAAiYB\",\"width\":1280,"
                           "\"height\":800,\"canvasWidth\":2560,\"canvasHeight\":1600,\"region\":{"
                           "\"x\":0,\"y\":0,\"width\":1,\"height\":1}}";
  EXPECT_EQ(encodeJson(frame), json);
  EXPECT_EQ(decode<KivVideoFrame>(json), frame);

  KivVideoFrame delta = frame;
  delta.isKeyFrame = false;
  delta.parameterSets.clear();
  // Empty lists and empty data are still written, as [] and "", because leaving parameterSets out
  // would make the record undecodable.
  delta.data = Bytes();
  EXPECT_NE(encodeJson(delta).find("\"parameterSets\":[],\"data\":\"\""), std::string::npos);
  EXPECT_EQ(decode<KivVideoFrame>(encodeJson(delta)), delta);

  // Cuts a key, its value and the comma after it, so the rest is still valid JSON and the refusal
  // comes from the missing key, not from broken syntax. For isKeyFrame it removes
  // "isKeyFrame":true, up to and including the comma. The array holds commas of its own, so for
  // parameterSets the search for the end starts at "]". It does not suit region, whose value is an
  // object and comes last.
  auto without = [&](const std::string& key) {
    std::string text = json;
    const auto at = text.find("\"" + key + "\":");
    const auto end = text.find_first_of(",}", text.find(key == "parameterSets" ? "]" : ":", at));
    text.erase(at, end - at + 1);
    return text;
  };
  EXPECT_THROW(decode<KivVideoFrame>(without("parameterSets")), KivProtocolException);
  EXPECT_THROW(decode<KivVideoFrame>(without("isKeyFrame")), KivProtocolException);
  std::string otherCodec = json;
  // The replacement has the same four letters in length, so nothing but the codec name changes.
  // The name is compared with case, as the capitals below show.
  otherCodec.replace(otherCodec.find("hevc"), 4, "h264");
  EXPECT_THROW(decode<KivVideoFrame>(otherCodec), KivProtocolException);
  std::string upperCodec = json;
  upperCodec.replace(upperCodec.find("hevc"), 4, "HEVC");
  EXPECT_THROW(decode<KivVideoFrame>(upperCodec), KivProtocolException);
}

TEST(StreamRecords, ReceiptReadsTheWholeUnsignedRange) {
  // The number is 2^64 - 1. Reading it through a double would round it to 2^64, so an exact match
  // shows that integers keep all 64 bits. The -1 below must be refused, not wrapped to this same
  // maximum.
  const std::string max = "{\"streamID\":" + kStreamText + ",\"sequence\":18446744073709551615}";
  EXPECT_EQ(decode<KivFrameReceipt>(max),
            (KivFrameReceipt{kStream, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(encodeJson(KivFrameReceipt{kStream, std::numeric_limits<std::uint64_t>::max()}), max);
  EXPECT_THROW(decode<KivFrameReceipt>("{\"streamID\":" + kStreamText + ",\"sequence\":-1}"),
               KivProtocolException);
  // A lower-case identifier reads as the same value and is written in upper case.
  const auto lower = decode<KivFrameReceipt>(
      "{\"streamID\":\"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9\",\"sequence\":3}");
  EXPECT_EQ(lower.streamID, kStream);
}

TEST(StreamRecords, CursorStateGoldenJsonAndEquality) {
  const KivCursorState full{kStream, KivPoint{0.25, 0.75}, 12, KivSize{0.01, 0.02}, 3};
  const std::string json = "{\"streamID\":" + kStreamText +
                           ",\"point\":{\"x\":0.25,\"y\":0.75},\"acknowledgedMove\":12,"
                           "\"normalizedSize\":{\"width\":0.01,\"height\":0.02},\"shapeID\":3}";
  EXPECT_EQ(encodeJson(full), json);
  EXPECT_EQ(decode<KivCursorState>(json), full);

  // With just the stream set, point, size and shape are left out of the JSON, but acknowledgedMove
  // is written with its default of 0.
  KivCursorState offDisplay;
  offDisplay.streamID = kStream;
  EXPECT_EQ(encodeJson(offDisplay), "{\"streamID\":" + kStreamText + ",\"acknowledgedMove\":0}");
  KivCursorState onDisplay = offDisplay;
  // A point at the origin is a position and must not be taken for having no point.
  onDisplay.point = KivPoint{0, 0};
  EXPECT_NE(offDisplay, onDisplay);
  KivCursorState same;
  same.streamID = kStream;
  EXPECT_EQ(offDisplay, same);
  // The other fields are equal copies, so the NaN in x alone makes the difference. Code that looks
  // for changes by comparing states would see one here each time.
  KivCursorState nan = full;
  nan.point = KivPoint{std::nan(""), 0};
  EXPECT_NE(nan, nan);  // a NaN equals nothing
}

TEST(StreamRecords, CursorShapeAndViewportGoldenJson) {
  const KivCursorShape shape{4, Bytes{0x89, 0x50}, 0.5, 0.125};
  const std::string shapeJson = "{\"id\":4,\"png\":\"iVA=\",\"hotspotX\":0.5,\"hotspotY\":0.125}";
  EXPECT_EQ(encodeJson(shape), shapeJson);
  EXPECT_EQ(decode<KivCursorShape>(shapeJson), shape);

  // Values such as 0.1 have no exact binary form, so the match needs the writer to give the
  // shortest digits that read back to the same double, not 0.10000000000000001.
  const KivViewportRequest viewport{KivRect{0.1, 0.2, 0.3, 0.4}, 1920, 1080};
  const std::string viewportJson =
      "{\"region\":{\"x\":0.1,\"y\":0.2,\"width\":0.3,\"height\":0.4},\"pixelWidth\":1920,"
      "\"pixelHeight\":1080}";
  EXPECT_EQ(encodeJson(viewport), viewportJson);
  EXPECT_EQ(decode<KivViewportRequest>(viewportJson), viewport);
  // Integers are accepted where doubles are expected.
  EXPECT_EQ(decode<KivRect>("{\"x\":0,\"y\":0,\"width\":1,\"height\":1}"), (KivRect{0, 0, 1, 1}));
  // The region is required here, so null is refused, whereas the optional cursor of a frame
  // accepts it.
  EXPECT_THROW(decode<KivViewportRequest>("{\"region\":null,\"pixelWidth\":1,\"pixelHeight\":1}"),
               KivProtocolException);
}

// JSON has no number for infinity, so the writer throws instead of producing text that a reader
// would refuse. The expected type is JsonWriteError, while refusals on reading are expected as
// KivProtocolException.
TEST(StreamRecords, NonFiniteDoublesCannotBeWritten) {
  EXPECT_THROW(encodeJson(KivPoint{std::numeric_limits<double>::infinity(), 0}),
               json::JsonWriteError);
}

}  // namespace
}  // namespace kiv
