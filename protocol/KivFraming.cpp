#include "protocol/KivFraming.h"

#include <algorithm>
#include <cstring>

#include "platform/json/Base64.h"
#include "platform/json/JsonWriter.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivMessageCoding.h"
#include "protocol/KivMessageValidation.h"

namespace kiv {

static_assert(ByteBuffer::kPadding >= json::JsonReader::kPadding);
namespace {

// Room for everything of a JSON body but its byte payloads (keys, numbers, UUIDs, names).
constexpr std::size_t kSmallBodyEstimate = 512;

[[noreturn]] void fail(KivProtocolError error, const char* detail) {
  throw KivProtocolException(error, detail);
}

std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void writeBigEndian32(char* out, std::size_t value) {
  out[0] = static_cast<char>((value >> 24) & 0xFF);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
}

// Bytes a JSON body will take, so its buffer is reserved once: the base64 of the payload it
// carries plus room for the rest.
std::size_t estimatedJsonBody(const KivMessage& message) {
  std::size_t payload = 0;
  if (const auto* frame = message.get<KivMessage::Frame>()) {
    payload = frame->frame.jpeg.size();
  } else if (const auto* icon = message.get<KivMessage::AppIcon>()) {
    payload = icon->icon.png ? icon->icon.png->size() : 0;
  } else if (const auto* shape = message.get<KivMessage::CursorShape>()) {
    payload = shape->shape.png.size();
  }
  return kSmallBodyEstimate + json::base64EncodedLength(payload);
}

std::string encodeVideoBody(const KivVideoFrame& frame) {
  KivVideoFrame header = frame;  // shares the byte buffers, copies no payload
  header.data = Bytes();
  std::size_t parameterBytes = 0;
  for (const auto& set : frame.parameterSets) {
    parameterBytes += json::base64EncodedLength(set.size()) + 3;
  }
  const std::size_t payload = frame.data.size();

  std::string out;
  out.reserve(kWireLengthFieldBytes + kVideoBodyPrefixBytes + kSmallBodyEstimate + parameterBytes +
              payload);
  out.append(kWireLengthFieldBytes + kVideoBodyPrefixBytes, '\0');
  {
    json::JsonWriter writer(out);
    writeJson(writer, header);
  }
  const std::size_t headerLength = out.size() - kWireLengthFieldBytes - kVideoBodyPrefixBytes;
  if (headerLength > kMaxVideoHeaderBytes) {
    fail(KivProtocolError::oversizedMessage, "video header over 16,384 bytes");
  }
  const std::size_t bodyLength = kVideoBodyPrefixBytes + headerLength;
  if (payload > kMaxWireBodyBytes - bodyLength) {
    fail(KivProtocolError::oversizedMessage, "body over 4,194,304 bytes");
  }
  out.append(reinterpret_cast<const char*>(frame.data.data()), payload);
  writeBigEndian32(out.data(), bodyLength + payload);
  out[kWireLengthFieldBytes] = static_cast<char>(kVideoBodyMarker);
  writeBigEndian32(out.data() + kWireLengthFieldBytes + 1, headerLength);
  return out;
}

std::string encodeJsonBody(const KivMessage& message) {
  std::string out;
  out.reserve(kWireLengthFieldBytes + estimatedJsonBody(message));
  out.append(kWireLengthFieldBytes, '\0');
  encodeInto(out, message);
  const std::size_t bodyLength = out.size() - kWireLengthFieldBytes;
  if (bodyLength > kMaxWireBodyBytes) {
    fail(KivProtocolError::oversizedMessage, "body over 4,194,304 bytes");
  }
  writeBigEndian32(out.data(), bodyLength);
  return out;
}

bool isStructure(std::uint8_t c) {
  return c == '{' || c == '[' || c == ':' || c == ',';
}

// The first `c` in [from, end), or `end`.
const std::uint8_t* findByte(std::uint8_t c, const std::uint8_t* from, const std::uint8_t* end) {
  const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
  return at != nullptr ? static_cast<const std::uint8_t*>(at) : end;
}

// Just past the quote that closes the string whose contents start at `p` (a quote not preceded
// by an odd run of '\\'), or null when the string is not closed.
const std::uint8_t* pastString(const std::uint8_t* p, const std::uint8_t* end) {
  while (true) {
    const std::uint8_t* const quote = findByte('"', p, end);
    if (quote == end) {
      return nullptr;
    }
    std::size_t backslashes = 0;
    for (const std::uint8_t* b = quote; b > p && b[-1] == '\\'; --b) {
      ++backslashes;
    }
    p = quote + 1;
    if (backslashes % 2 == 0) {
      return p;
    }
  }
}

// True when the JSON text has more than `limit` containers, members and elements: the count of
// '{', '[', ':' and ',' outside strings. The parser's memory grows with that count (several
// times the body for a body made only of structure), so a hostile body is refused before
// parsing. No message of this protocol comes near the limit.
//
// The bytes are looked at one at a time only a few at once: after a short stretch without a
// quote the scan jumps to the nearest quote or structure character, each found with memchr
// (its last position kept until the scan passes it), and strings are skipped with memchr. A
// body that is mostly spaces, one long string or anything else without structure is crossed at
// memchr's speed; dense structure costs what a byte-by-byte walk costs.
bool exceedsStructureLimit(std::span<const std::uint8_t> text, std::size_t limit) {
  if (text.size() <= limit) {
    return false;  // every counted character is one byte
  }
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  constexpr std::uint8_t kMarks[] = {'"', '{', '[', ':', ','};
  constexpr std::size_t kMarkCount = sizeof kMarks;
  // Where each mark occurs next, found at some earlier point: stale once behind `p`.
  const std::uint8_t* next[kMarkCount] = {p, p, p, p, p};
  constexpr std::size_t kStretch = 16;
  std::size_t stretch = 0;  // bytes looked at one at a time since the last string or jump
  std::size_t count = 0;
  while (p < end) {
    const std::uint8_t c = *p++;
    if (c == '"') {
      p = pastString(p, end);
      if (p == nullptr) {
        return false;  // unterminated: the parser refuses it
      }
      stretch = 0;
      continue;
    }
    if (isStructure(c) && ++count > limit) {
      return true;
    }
    if (++stretch < kStretch) {
      continue;
    }
    // A stretch without a quote: on to the nearest mark (the end when none is left).
    stretch = 0;
    const std::uint8_t* nearest = end;
    for (std::size_t i = 0; i < kMarkCount; ++i) {
      if (next[i] < p) {
        next[i] = findByte(kMarks[i], p, end);
      }
      nearest = std::min(nearest, next[i]);
    }
    p = nearest;
  }
  return false;
}

// `readableAfter`: bytes past the body that the parser may read (see JsonReader::parse).
KivMessage decodeJsonBody(std::span<const std::uint8_t> body, json::JsonReader& reader,
                          std::size_t readableAfter) {
  if (body.empty()) {
    fail(KivProtocolError::invalidMessage, "empty body");
  }
  if (exceedsStructureLimit(body, kMaxJsonStructure)) {
    fail(KivProtocolError::invalidMessage, "body holds too many JSON values");
  }
  KivMessage message = [&] {
    try {
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      json::JsonValue root;
      try {
        root = reader.parse(text, readableAfter);
      } catch (const json::JsonParseError& e) {
        throw KivProtocolException(KivProtocolError::invalidMessage,
                                   std::string("malformed JSON: ") + e.what());
      }
      // Reading replaces the case whole; the message starts as a small one.
      KivMessage message{KivMessage::Ping{body.size()}};
      readJson(root, message);
      return message;
    } catch (const KivProtocolException& e) {
      throw KivProtocolException(KivProtocolError::invalidMessage, e.detail);
    } catch (const json::JsonParseError& e) {
      throw KivProtocolException(KivProtocolError::invalidMessage, e.what());
    }
  }();
  if (message.is<KivMessage::VideoFrame>()) {
    fail(KivProtocolError::invalidMessage, "videoFrame in a JSON body");
  }
  return message;
}

}  // namespace

std::string encodeWireMessage(const KivMessage& message) {
  validate(message);
  if (const auto* video = message.get<KivMessage::VideoFrame>()) {
    return encodeVideoBody(video->frame);
  }
  return encodeJsonBody(message);
}

std::size_t decodeWireLength(std::span<const std::uint8_t> header) {
  if (header.size() != kWireLengthFieldBytes) {
    fail(KivProtocolError::invalidMessage, "length field is not 4 bytes");
  }
  const std::uint32_t length = readBigEndian32(header.data());
  if (length == 0) {
    fail(KivProtocolError::invalidMessage, "zero body length");
  }
  if (length > kMaxWireBodyBytes) {
    fail(KivProtocolError::oversizedMessage, "body length over 4,194,304");
  }
  return length;
}

namespace {

KivMessage decodeBody(std::span<const std::uint8_t> body, json::JsonReader& reader,
                      std::size_t readableAfter) {
  if (body.size() > kMaxWireBodyBytes) {
    fail(KivProtocolError::oversizedMessage, "body over 4,194,304 bytes");
  }
  KivMessage message = (!body.empty() && body[0] == kVideoBodyMarker)
                           ? decodeVideoFrameBody(body, reader)
                           : decodeJsonBody(body, reader, readableAfter);
  validate(message);
  return message;
}

}  // namespace

KivMessage decodeWireBody(std::span<const std::uint8_t> body, json::JsonReader& reader) {
  return decodeBody(body, reader, 0);
}

KivMessage decodeWireBody(const ByteBuffer& body, json::JsonReader& reader) {
  return decodeBody(body.span(), reader, body.readableAfter());
}

KivMessage decodeWireBody(std::span<const std::uint8_t> body) {
  json::JsonReader reader;
  return decodeWireBody(body, reader);
}

KivMessage decodeVideoFrameBody(std::span<const std::uint8_t> body, json::JsonReader& reader) {
  if (body.size() < kVideoBodyPrefixBytes) {
    fail(KivProtocolError::invalidMessage, "video body shorter than 5 bytes");
  }
  const std::size_t headerLength = readBigEndian32(body.data() + 1);
  if (headerLength == 0 || headerLength > kMaxVideoHeaderBytes) {
    fail(KivProtocolError::invalidMessage, "video header length out of range");
  }
  if (headerLength > body.size() - kVideoBodyPrefixBytes) {
    fail(KivProtocolError::invalidMessage, "video header longer than the body");
  }
  const auto header = body.subspan(kVideoBodyPrefixBytes, headerLength);
  KivVideoFrame frame;
  try {
    const json::JsonValue root = parseJsonText(
        reader, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    readJson(root, frame);
  } catch (const KivProtocolException& e) {
    throw KivProtocolException(KivProtocolError::invalidMessage, e.detail);
  } catch (const json::JsonParseError& e) {
    throw KivProtocolException(KivProtocolError::invalidMessage, e.what());
  }
  if (!frame.data.empty()) {
    fail(KivProtocolError::invalidMessage, "video header carries data");
  }
  const auto payload = body.subspan(kVideoBodyPrefixBytes + headerLength);
  std::vector<std::uint8_t> data(payload.begin(), payload.end());  // copied once, not zero-filled
  frame.data = Bytes(std::move(data));
  return KivMessage{KivMessage::VideoFrame{std::move(frame)}};
}

KivFrameReader::KivFrameReader() = default;

std::span<std::uint8_t> KivFrameReader::buffer() {
  if (!inBody_) {
    return std::span<std::uint8_t>(header_ + headerFilled_, kWireLengthFieldBytes - headerFilled_);
  }
  return std::span<std::uint8_t>(body_.get() + bodyFilled_, bodyLength_ - bodyFilled_);
}

std::optional<KivMessage> KivFrameReader::commit(std::size_t count) {
  if (count > buffer().size()) {
    fail(KivProtocolError::invalidMessage, "more bytes committed than the buffer holds");
  }
  if (!inBody_) {
    headerFilled_ += count;
    if (headerFilled_ < kWireLengthFieldBytes) {
      return std::nullopt;
    }
    const std::size_t length = decodeWireLength(header_);
    if (bodyCapacity_ < length) {
      body_.reset(new std::uint8_t[length]);
      bodyCapacity_ = length;
    }
    bodyLength_ = length;
    bodyFilled_ = 0;
    inBody_ = true;
    return std::nullopt;  // a body is never empty, so it cannot be complete yet
  }
  bodyFilled_ += count;
  if (bodyFilled_ < bodyLength_) {
    return std::nullopt;
  }
  return finishBody();
}

std::optional<KivMessage> KivFrameReader::finishBody() {
  const std::span<const std::uint8_t> body(body_.get(), bodyLength_);
  // The frame is consumed whatever the outcome; on an error the stream is closed anyway.
  inBody_ = false;
  headerFilled_ = 0;
  KivMessage message = [&] {
    if (bodyLength_ <= kRetainedBodyBytes) {
      return decodeWireBody(body, jsonReader_);
    }
    // A large body gets a parser of its own, released with it, so the channel's parser stays
    // small between the usual small messages.
    json::JsonReader oneOff;
    return decodeWireBody(body, oneOff);
  }();
  if (bodyCapacity_ > kRetainedBodyBytes) {
    body_.reset();
    bodyCapacity_ = 0;
  }
  return message;
}

std::optional<KivMessage> KivFrameReader::feed(std::span<const std::uint8_t>& bytes) {
  while (!bytes.empty()) {
    const auto room = buffer();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    if (auto message = commit(n)) {
      return message;
    }
  }
  return std::nullopt;
}

}  // namespace kiv
