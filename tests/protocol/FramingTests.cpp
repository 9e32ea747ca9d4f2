/*
 * Checks how messages become bytes and come back: a four-byte big-endian length, then a body that
 * is either compact JSON or, for video frames, a marker, a header length, a JSON header and the
 * raw payload. Hand-built bodies reach the limits and malformed shapes that the encoder would not
 * produce, and errorOf turns the outcome into an optional error, with nullopt where decoding
 * should succeed. Whole messages go through encodeWireMessage, then through decodeWireLength and
 * decodeWireBody, or through KivFrameReader, which finds the frame borders in a stream itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/KivFraming.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivMessageCoding.h"
#include "tests/protocol/ProtocolSamples.h"

namespace kiv {
namespace {

using samples::errorOf;
using M = KivMessage;
using ByteVector = std::vector<std::uint8_t>;

constexpr auto kInvalid = KivProtocolError::invalidMessage;
constexpr auto kOversized = KivProtocolError::oversizedMessage;

ByteVector bytesOf(std::string_view text) {
  return ByteVector(text.begin(), text.end());
}

// Highest byte first; each cast keeps the low 8 bits of the shifted value. 16,384 (0x4000) gives
// 0, 0, 0x40, 0.
ByteVector be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A video body: marker, header length, header, payload.
ByteVector videoBody(std::uint32_t headerLength, std::string_view header,
                     const ByteVector& payload) {
  // The stated length is written as given and not checked against the header's real size, which
  // lets tests claim a header longer than the body.
  ByteVector body{kVideoBodyMarker};
  const ByteVector length = be32(headerLength);
  body.insert(body.end(), length.begin(), length.end());
  body.insert(body.end(), header.begin(), header.end());
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// The header JSON of the sample video frame with data empty, padded with white space.
std::string videoHeader(std::size_t paddedTo = 0) {
  KivVideoFrame frame = samples::videoFrame(true);
  // On the wire the header's data member is empty, because the bytes follow as the payload.
  frame.data = Bytes();
  std::string header = encodeJson(frame);
  // JSON allows white space after the value, so padding changes the size but not the meaning. A
  // target at or below the present size leaves the header as it is.
  if (header.size() < paddedTo) header.append(paddedTo - header.size(), ' ');
  return header;
}

// Payload for the rows that should pass, or that should fail for their header alone.
ByteVector validPayload() {
  const Bytes units = samples::lengthPrefixedUnits(2, 100);
  return ByteVector(units.begin(), units.end());
}

// Drops the length field. The frame must hold at least those bytes, or the start iterator would
// pass the end.
ByteVector bodyOf(const std::string& frame) {
  return ByteVector(frame.begin() + kWireLengthFieldBytes, frame.end());
}

// One valid message of every case.
std::vector<KivMessage> everyCase() {
  // The round-trip and stream tests both run over this list, so a new message case is covered
  // there only once it is added here.
  const Uuid id = samples::sampleUuid(40);
  KivClientInfo hello{"Phone", 1,     true, std::vector<std::string>{"hevc"}, true, true,
                      false,   "1.2", "34"};
  KivFrame frame;
  frame.jpeg = samples::jpeg(1000);
  frame.width = 640;
  frame.height = 400;
  frame.canvasWidth = 2560;
  frame.canvasHeight = 1600;
  frame.region = KivRect{0.25, 0.125, 0.5, 0.5};
  frame.streamID = id;
  // The largest 64-bit value, 2^64 - 1. A double can't hold it and would round it to 2^64, so it
  // survives only if the number is kept as an integer throughout.
  frame.sequence = 18446744073709551615ULL;
  KivHostStatus status;
  status.hostName = "Studio";
  // Mixes characters that JSON must escape (quote, backslash, control character 1) with an
  // accented letter and one beyond 16 bits.
  status.message = "Sharing \"on\" \\ caf\u00e9 \U0001F600 \x01";
  status.doubleClickInterval = 0.3;
  status.connectionRoutes = std::vector<KivConnectionRoute>{{"192.168.1.2", 51535}};
  status.displays = std::vector<KivDisplayInfo>{{7, "Built-in", 1512, 982}};
  status.selectedDisplayID = 7;
  status.macActions = std::vector<std::string>{"sleep"};
  return {
      {M::Hello{hello}},
      {M::Frame{frame}},
      {M::Cursor{KivCursorState{id, KivPoint{0.5, 0.25}, 3, KivSize{0.01, 0.02}, 4}}},
      {M::Input{KivInput{KivInput::MoveTracked{id, 9, -0.5, 0.125}}}},
      {M::Viewport{KivViewportRequest{{0, 0, 1, 1}, 1920, 1080}}},
      {M::SelectDisplay{7}},
      {M::Status{status}},
      {M::SessionState{KivSessionState{KivSessionState::Kind::busy, "Studio", "Phone", id}}},
      {M::TakeOverSession{id}},
      {M::DictationStatus{KivDictationStatus{id, KivDictationStatus::Phase::active,
                                             KivDictationMode::liveReplacement, "ok", 2}}},
      {M::TextRequest{KivTextRequest{id, "hello", true}}},
      {M::TextResult{KivTextResult{id, true, "Text forwarded to the X server."}}},
      {M::KeyRequest{KivKeyRequest{id, KivKey::commandV}}},
      {M::KeyResult{KivKeyResult{id, false}}},
      {M::RequestAppCatalog{id}},
      {M::AppCatalog{KivAppCatalog{id, {{"org.gnome.Terminal", "Terminal"}}}}},
      {M::RequestAppIcon{"org.gnome.Terminal"}},
      {M::AppIcon{KivAppIcon{"org.gnome.Terminal", samples::png(64, 64)}}},
      {M::Ping{0}},
      {M::Pong{18446744073709551615ULL}},
      {M::VideoFrame{samples::videoFrame(true)}},
      {M::FrameReceipt{KivFrameReceipt{id, 5}}},
      {M::RequestKeyFrame{id}},
      {M::CursorShape{KivCursorShape{2, samples::png(32, 32), 0.25, 0.75}}},
      {M::SetPivraOnly{true}},
      {M::MacAction{KivMacAction::windowFill}},
  };
}

// The field must be exactly four bytes. Zero is invalid, 0x00400000 (4,194,304) is the largest
// length accepted, and one more is reported as oversized rather than invalid.
TEST(Framing, LengthField) {
  struct Case {
    ByteVector field;
    std::optional<KivProtocolError> error;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, kInvalid},
      {{0, 0, 0, 1}, std::nullopt},
      {{0, 0x40, 0, 0}, std::nullopt},
      {{0, 0x40, 0, 1}, kOversized},
      {{0xFF, 0xFF, 0xFF, 0xFF}, kOversized},
      {{0, 0, 1}, kInvalid},
      {{0, 0, 0, 1, 0}, kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { decodeWireLength(c.field); }), c.error) << c.field.size();
  }
  EXPECT_EQ(decodeWireLength(ByteVector{0, 0x40, 0, 0}), 4'194'304u);
}

// The limits of body and video header, each with its error.
TEST(Framing, LimitsTable) {
  std::string largestJson = "{\"ping\":{\"_0\":1}}";
  // Trailing spaces bring a small valid message to exactly the maximum size, so the limit is
  // tested with a body that really decodes.
  largestJson.append(kMaxWireBodyBytes - largestJson.size(), ' ');
  const std::string header16384 = videoHeader(16'384);
  struct Case {
    const char* why;
    ByteVector body;
    std::optional<KivProtocolError> error;
  };
  // The 4,194,305 bytes of '{' are not valid JSON either, yet the expected error is oversized:
  // size is judged before content. Too large a video header counts as invalid instead. A header
  // length of 0xFFFFFFFF guards the bounds check: adding the 5 bytes before the header in 32 bits
  // would wrap to 4.
  const Case cases[] = {
      {"body of 0 bytes", {}, kInvalid},
      {"body of 1 byte (JSON)", {'7'}, kInvalid},
      {"body of 1 byte (video marker)", {kVideoBodyMarker}, kInvalid},
      {"body of 4,194,304 bytes", bytesOf(largestJson), std::nullopt},
      {"body of 4,194,305 bytes", ByteVector(4'194'305, '{'), kOversized},
      {"video header 0", videoBody(0, "", {}), kInvalid},
      {"video header 16,384", videoBody(16'384, header16384, validPayload()), std::nullopt},
      {"video header 16,385", videoBody(16'385, header16384 + " ", validPayload()), kInvalid},
      {"video header longer than the body",
       videoBody(static_cast<std::uint32_t>(videoHeader().size() + 1), videoHeader(), {}),
       kInvalid},
      {"video header length 0xFFFFFFFF", videoBody(0xFFFFFFFF, videoHeader(), {}), kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { decodeWireBody(c.body); }), c.error) << c.why;
  }
}

TEST(Framing, JsonStructureIsBoundedBeforeParsing) {
  // 7 structural characters around the array, plus one comma per extra element.
  auto pingWithArray = [](std::size_t commas) {
    // The 7 are three opening brackets, three colons and the comma before "m"; closing brackets
    // are not counted. With kMaxJsonStructure - 7 extra commas the total is exactly the limit, and
    // one more comma goes over it.
    std::string body = R"({"ping":{"_0":1,"m":[0)";
    for (std::size_t i = 0; i < commas; ++i) body += ",0";
    return body + "]}}";
  };
  EXPECT_EQ(errorOf([&] { decodeWireBody(bytesOf(pingWithArray(kMaxJsonStructure - 7))); }),
            std::nullopt);
  EXPECT_EQ(errorOf([&] { decodeWireBody(bytesOf(pingWithArray(kMaxJsonStructure - 6))); }),
            kInvalid);
  // Inside strings nothing counts, escaped quotes included.
  std::string note;
  // Each round adds an escaped quote and four structural characters. A scan that took the escaped
  // quote for the end of the string would count those in every second round, about twice the limit
  // in total.
  for (std::size_t i = 0; i < kMaxJsonStructure; ++i) note += "\\\",[{:";
  const std::string body = R"({"ping":{"_0":5,"note":")" + note + "\"}}";
  EXPECT_EQ(decodeWireBody(bytesOf(body)).get<M::Ping>()->value, 5u);
}

TEST(Framing, VideoBodyEdges) {
  json::JsonReader reader;
  // Header length equal to the bytes after the length field: decodes with empty data, which
  // validation then refuses.
  const std::string header = videoHeader();
  // No payload follows, so the header ends exactly where the body ends. decodeVideoFrameBody only
  // takes the body apart, while decodeWireBody also validates the result; calling both shows which
  // step refuses it.
  const ByteVector exact = videoBody(static_cast<std::uint32_t>(header.size()), header, {});
  const KivMessage decoded = decodeVideoFrameBody(exact, reader);
  ASSERT_TRUE(decoded.is<M::VideoFrame>());
  EXPECT_TRUE(decoded.get<M::VideoFrame>()->frame.data.empty());
  EXPECT_EQ(errorOf([&] { decodeWireBody(exact); }), kInvalid);

  // A header that carries data.
  const std::string withData = encodeJson(samples::videoFrame(true));
  // The payload is left empty so the only data is in the header; accepting this body would mean
  // the data had been taken from there.
  EXPECT_EQ(errorOf([&] {
              decodeWireBody(videoBody(static_cast<std::uint32_t>(withData.size()), withData, {}));
            }),
            kInvalid);
  // A header that is not a video frame.
  EXPECT_EQ(errorOf([&] { decodeWireBody(videoBody(2, "{}", validPayload())); }), kInvalid);
}

TEST(Framing, JsonBodiesThatFail) {
  // The frame itself is valid, so what is refused is its form: video frames may not arrive as a
  // JSON body.
  const std::string videoAsJson =
      "{\"videoFrame\":{\"_0\":" + encodeJson(samples::videoFrame(true)) + "}}";
  // Covers text that is no JSON, an object without a case, a name with the wrong capital, text
  // after a complete value, and a value that is not an object.
  const char* bodies[] = {
      "not json", "{}", "{\"Ping\":{\"_0\":1}}", "{\"ping\":{\"_0\":1}} trailing", "[1,2]",
  };
  for (const char* body : bodies) {
    EXPECT_EQ(errorOf([&] { decodeWireBody(bytesOf(body)); }), kInvalid) << body;
  }
  EXPECT_EQ(errorOf([&] { decodeWireBody(bytesOf(videoAsJson)); }), kInvalid);
  // Decoding passes a validation error on unchanged.
  EXPECT_EQ(
      errorOf([&] { decodeWireBody(bytesOf(R"({"hello":{"_0":{"name":"","version":2}}})")); }),
      KivProtocolError::unsupportedVersion);
}

TEST(Framing, EncodedFrameIsLengthThenCompactBody) {
  const std::string frame = encodeWireMessage(KivMessage{M::Ping{42}});
  const std::string body = "{\"ping\":{\"_0\":42}}";
  // 0x12 is 18, the number of characters in the body. The explicit 4 is needed because the string
  // constructor would otherwise stop at the first zero byte.
  EXPECT_EQ(frame, std::string("\0\0\0\x12", 4) + body);
}

TEST(Framing, EveryCaseRoundTrips) {
  for (const KivMessage& message : everyCase()) {
    SCOPED_TRACE(std::string(caseName(message)));
    const std::string frame = encodeWireMessage(message);
    // Stops the test before the span below could reach past a frame that is too short.
    ASSERT_GE(frame.size(), kWireLengthFieldBytes + 1);
    const std::size_t length = decodeWireLength(
        std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), kWireLengthFieldBytes));
    ASSERT_EQ(length, frame.size() - kWireLengthFieldBytes);
    const KivMessage decoded = decodeWireBody(bodyOf(frame));
    // Checked first, since a decoded message of another kind would make the byte comparison below
    // hard to read.
    ASSERT_EQ(decoded.kind(), message.kind());
    // Field for field: the decoded message encodes to the same bytes.
    EXPECT_EQ(encodeWireMessage(decoded), frame);
  }
}

TEST(Framing, VideoFrameTravelsAsBinaryBody) {
  const KivVideoFrame frame = samples::videoFrame(true);
  const std::string wire = encodeWireMessage(KivMessage{M::VideoFrame{frame}});
  const ByteVector body = bodyOf(wire);
  ASSERT_EQ(body[0], kVideoBodyMarker);
  // Bytes 1 to 4 hold the header length, highest byte first. Widening before the shift keeps a
  // high byte of 0x80 or more from overflowing a signed int.
  const std::size_t headerLength = (std::size_t{body[1]} << 24) | (std::size_t{body[2]} << 16) |
                                   (std::size_t{body[3]} << 8) | body[4];
  // The header starts at 5: one marker byte plus four length bytes.
  const std::string header(body.begin() + 5, body.begin() + 5 + static_cast<long>(headerLength));
  EXPECT_NE(header.find("\"data\":\"\""), std::string::npos);
  const ByteVector payload(body.begin() + 5 + static_cast<long>(headerLength), body.end());
  // The payload is the frame's data byte for byte, with no text encoding.
  EXPECT_EQ(payload, ByteVector(frame.data.begin(), frame.data.end()));
  const KivMessage decoded = decodeWireBody(body);
  EXPECT_EQ(decoded.get<M::VideoFrame>()->frame, frame);
}

TEST(Framing, SendingRefusesInvalidMessagesWithoutBytes) {
  // The assignment runs only if encoding returns, so the old text proves that each call threw
  // before handing back any bytes.
  std::string out = "untouched";
  EXPECT_EQ(errorOf([&] { out = encodeWireMessage(KivMessage{M::SelectDisplay{0}}); }), kInvalid);
  EXPECT_EQ(errorOf([&] {
              out = encodeWireMessage(
                  KivMessage{M::Input{KivInput{KivInput::Text{std::string(65'537, 'x'), false}}}});
            }),
            kOversized);
  EXPECT_EQ(out, "untouched");
}

TEST(Framing, LargestJpegFitsTheFrame) {
  KivFrame frame;
  // In base64, 3,144,704 bytes become 4,192,940 characters, which leaves 1,364 of the 4,194,304
  // body bytes for the rest. The long fractions, the optional cursor and the largest sequence
  // number below make that rest wide.
  frame.jpeg = samples::jpeg(3'144'704);
  frame.width = frame.height = 8192;
  frame.canvasWidth = frame.canvasHeight = 32768;
  frame.region = KivRect{0.123456789012345, 0.123456789012345, 0.543210987654321, 0.5432109876};
  frame.cursor = KivPoint{0.987654321098765, 0.987654321098765};
  frame.streamID = samples::sampleUuid(1);
  frame.sequence = 18446744073709551615ULL;
  const std::string wire = encodeWireMessage(KivMessage{M::Frame{frame}});
  EXPECT_LE(wire.size(), kWireLengthFieldBytes + kMaxWireBodyBytes);
  const KivMessage decoded = decodeWireBody(bodyOf(wire));
  EXPECT_EQ(decoded.get<M::Frame>()->frame.jpeg, frame.jpeg);
}

TEST(Framing, ReaderDeliversFramesInOrderWhateverTheChunking) {
  std::string stream;
  const auto messages = everyCase();
  for (const auto& m : messages) stream += encodeWireMessage(m);
  const ByteVector bytes(stream.begin(), stream.end());

  // Chunks of 1 and 3 bytes split the four-byte length field, 4096 can hold several small frames
  // at once, and the last size delivers the whole stream in one piece.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    KivFrameReader reader;
    std::vector<KivMessageKind> kinds;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
      // The last chunk may be shorter than the others.
      std::span<const std::uint8_t> chunkBytes(bytes.data() + offset,
                                               std::min(chunk, bytes.size() - offset));
      // feed takes the span by reference and moves it past the bytes it has used. It returns at
      // most one message per call, so a chunk with several frames needs repeated calls until it is
      // empty.
      while (!chunkBytes.empty()) {
        if (auto m = reader.feed(chunkBytes)) kinds.push_back(m->kind());
      }
    }
    ASSERT_EQ(kinds.size(), messages.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], messages[i].kind());
    // No partly read frame may remain after the last message.
    EXPECT_TRUE(reader.atFrameBoundary());
  }
}

TEST(Framing, ReaderZeroCopyPathAndEarlyLengthCheck) {
  KivFrameReader reader;
  const std::string frame = encodeWireMessage(KivMessage{M::Pong{7}});
  std::size_t offset = 0;
  std::optional<KivMessage> message;
  // The caller writes straight into the reader's own buffer: buffer gives the free room, and
  // commit tells how many bytes were put there and returns a message once a frame is complete. The
  // room is asked for again after each commit, because it changes as reading goes on.
  while (!message) {
    auto room = reader.buffer();
    ASSERT_FALSE(room.empty());
    // Never copies more than the room offered or the bytes left in the frame.
    const std::size_t n = std::min(room.size(), frame.size() - offset);
    std::memcpy(room.data(), frame.data() + offset, n);
    offset += n;
    message = reader.commit(n);
  }
  EXPECT_EQ(offset, frame.size());
  EXPECT_EQ(message->get<M::Pong>()->value, 7u);

  // An oversized length is refused as soon as the 4 bytes are in, before any body byte.
  KivFrameReader hostile;
  // As a big-endian number this is 0x7FFFFFFF, far above the body limit.
  ByteVector lengthOnly{0x7F, 0xFF, 0xFF, 0xFF};
  std::span<const std::uint8_t> chunkBytes(lengthOnly);
  EXPECT_EQ(errorOf([&] { hostile.feed(chunkBytes); }), kOversized);
  // Committing more than the buffer holds is refused, not written past.
  KivFrameReader careless;
  // A new reader is waiting for the four-byte length field, and 5 is one more than that.
  EXPECT_EQ(errorOf([&] { careless.commit(5); }), kInvalid);
}

}  // namespace
}  // namespace kiv
