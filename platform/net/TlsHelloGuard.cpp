/*
 * Follows TLS record framing just far enough to read the first handshake message's type and
 * length, while counting the bytes fed. Parsing state lives in members, so headers may be split
 * anywhere between calls. Once that message is judged, the framing loop stops and the byte count
 * alone can still refuse.
 */
#include "platform/net/TlsHelloGuard.h"

#include <algorithm>

namespace kiv {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeaderBytes = 5;
constexpr std::size_t kHandshakeHeaderBytes = 4;

}  // namespace

TlsHelloGuard::Verdict TlsHelloGuard::feed(std::span<const std::uint8_t> bytes) {
  if (verdict_ != Verdict::fine) return verdict_;
  // Only the first handshake message's header matters; after it, counting is enough.
  std::size_t at = 0;
  while (at < bytes.size() && !helloJudged_) {
    if (recordPayloadLeft_ == 0) {
      recordHeader_[recordHeaderFilled_++] = bytes[at++];
      if (recordHeaderFilled_ < kRecordHeaderBytes) continue;
      recordHeaderFilled_ = 0;
      recordIsHandshake_ = recordHeader_[0] == kHandshakeRecord;
      // Big-endian length: bytes 2 and 0 give 512. A zero-length record leaves this at 0, so the
      // next byte starts a new header.
      recordPayloadLeft_ = static_cast<std::size_t>(recordHeader_[3]) << 8 | recordHeader_[4];
      continue;
    }
    const std::size_t take = std::min(recordPayloadLeft_, bytes.size() - at);
    if (recordIsHandshake_) {
      // Takes just what the four-byte header still lacks; a record holding one byte adds one, and
      // the next handshake record continues.
      const std::size_t copy = std::min(take, kHandshakeHeaderBytes - helloHeaderFilled_);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), copy,
                  helloHeader_ + helloHeaderFilled_);
      helloHeaderFilled_ += copy;
      if (helloHeaderFilled_ == kHandshakeHeaderBytes) {
        helloJudged_ = true;
        const std::size_t length = static_cast<std::size_t>(helloHeader_[1]) << 16 |
                                   static_cast<std::size_t>(helloHeader_[2]) << 8 | helloHeader_[3];
        // Any other first message is TLS's to refuse.
        if (helloHeader_[0] == kClientHello && length > kMaxClientHelloBytes) {
          return verdict_ = Verdict::helloTooLarge;
        }
      }
    }
    at += take;
    recordPayloadLeft_ -= take;
  }
  bytesSeen_ += bytes.size();
  // Exactly 32,768 bytes still pass; one more refuses.
  if (bytesSeen_ > kMaxBytesBeforeTls) verdict_ = Verdict::handshakeTooLarge;
  return verdict_;
}

std::string_view TlsHelloGuard::description() const {
  switch (verdict_) {
    case Verdict::helloTooLarge:
      return kTlsHelloTooLarge;
    case Verdict::handshakeTooLarge:
      return kTlsHandshakeTooLarge;
    case Verdict::fine:
      break;
  }
  return {};
}

}  // namespace kiv
