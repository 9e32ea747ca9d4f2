#pragma once

// The frame format on the TLS stream: a 4-byte big-endian body length (1 to 4,194,304) and the
// body. A body is either the compact JSON of one KivMessage or, for a `videoFrame` only, the
// video body:
//
//   offset 0      1 byte    0x01
//   offset 1      4 bytes   header length L, big-endian, 1 to 16,384
//   offset 5      L bytes   JSON of the KivVideoFrame record with "data" empty
//   offset 5 + L  the rest  the frame's HEVC data, raw
//
// Sending: encodeWireMessage validates, encodes and returns the whole frame, ready to be
// written as one unit. Receiving: decodeWireLength on the 4-byte length field, then
// decodeWireBody on exactly that many bytes; or a KivFrameReader that does both as bytes
// arrive. Every failure is thrown (KivProtocolException, or json::JsonWriteError when a
// message holds a non-finite number on sending); nothing partial is ever returned.
//
// Errors: invalidMessage for a malformed length field, a zero length, a malformed video body,
// undecodable JSON (or JSON of more than kMaxJsonStructure values), a `videoFrame` sent as JSON
// or a video header that carries data;
// oversizedMessage for a length or body above 4,194,304 bytes and, when sending, a video header
// above 16,384 bytes (when receiving that is invalidMessage). Validation errors pass unchanged.
//
// Free functions are pure and thread-safe; a KivFrameReader belongs to one thread (the
// channel's). All length arithmetic is done in size_t after range checks, so a hostile length
// can neither overflow nor make anything read outside the body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "platform/json/JsonReader.h"
#include "protocol/KivMessage.h"

namespace kiv {

inline constexpr std::size_t kWireLengthFieldBytes = 4;
inline constexpr std::size_t kMaxWireBodyBytes = 4'194'304;
inline constexpr std::size_t kMaxVideoHeaderBytes = 16'384;
inline constexpr std::uint8_t kVideoBodyMarker = 0x01;
inline constexpr std::size_t kVideoBodyPrefixBytes = 5;  // marker and header length
// A JSON body may hold at most this many containers, members and array elements (counted as
// '{', '[', ':' and ',' outside strings); more is invalidMessage before any parsing. The
// largest legitimate message (an app catalog of 512 apps) holds a few thousand. This bounds
// the parser's memory for a hostile body near the size of the body itself.
inline constexpr std::size_t kMaxJsonStructure = 65'536;

// The whole frame: length field and body. Validates first; throws the validation error,
// oversizedMessage, or json::JsonWriteError. The bytes are written in one buffer reserved once:
// a JPEG goes into it straight as base64, a video payload is copied into it once.
std::string encodeWireMessage(const KivMessage& message);

// Exactly 4 bytes of a length field; returns the body length 1...4,194,304.
std::size_t decodeWireLength(std::span<const std::uint8_t> header);

// Exactly one body; returns the decoded and validated message. The reader's buffers are reused
// from call to call; the overload without one makes its own.
KivMessage decodeWireBody(std::span<const std::uint8_t> body, json::JsonReader& reader);
// The same for a body received into a ByteBuffer: its JSON is parsed where it lies, not copied
// into the parser's padded buffer first.
KivMessage decodeWireBody(const ByteBuffer& body, json::JsonReader& reader);
KivMessage decodeWireBody(std::span<const std::uint8_t> body);

// A video body (first byte 0x01, not checked again) into a `videoFrame` message; does not
// validate. The payload is copied once into the frame's own storage.
KivMessage decodeVideoFrameBody(std::span<const std::uint8_t> body, json::JsonReader& reader);

// Reads frames from a byte stream as they arrive: first the 4-byte length field (judged as
// soon as it is complete, so at most 4 + 4,194,304 bytes are ever buffered for one frame), then
// the body, then the next frame. Zero-copy use, reading straight into the reader's buffer:
//
//   auto room = reader.buffer();                     // never empty
//   ssize_t n = SSL_read(ssl, room.data(), room.size());
//   if (auto message = reader.commit(n)) deliver(*message);
//
// or, with bytes already in hand:
//
//   while (!bytes.empty()) if (auto m = reader.feed(bytes)) deliver(*m);
//
// A thrown error leaves the reader unusable for this stream (the channel closes). One thread.
class KivFrameReader {
 public:
  KivFrameReader();

  // Where the next received bytes go: the rest of the length field or of the body.
  std::span<std::uint8_t> buffer();

  // `count` bytes (at most buffer().size()) were written at the start of buffer(). Returns the
  // message when its frame is complete. Throws KivProtocolException.
  std::optional<KivMessage> commit(std::size_t count);

  // Takes bytes from the front of `bytes` (advancing it) until one message is complete or the
  // bytes run out. Throws KivProtocolException.
  std::optional<KivMessage> feed(std::span<const std::uint8_t>& bytes);

  // True between frames (nothing of the next frame received yet).
  bool atFrameBoundary() const { return !inBody_ && headerFilled_ == 0; }

 private:
  std::optional<KivMessage> finishBody();

  json::JsonReader jsonReader_;
  std::uint8_t header_[kWireLengthFieldBytes] = {};
  std::size_t headerFilled_ = 0;
  bool inBody_ = false;
  // Body storage, grown to the largest body seen (not zero-filled) and released after a body
  // larger than kRetainedBodyBytes, so an idle channel does not keep megabytes.
  static constexpr std::size_t kRetainedBodyBytes = 256 * 1024;
  std::unique_ptr<std::uint8_t[]> body_;
  std::size_t bodyCapacity_ = 0;
  std::size_t bodyLength_ = 0;
  std::size_t bodyFilled_ = 0;
};

}  // namespace kiv
