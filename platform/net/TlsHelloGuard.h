#pragma once

// What a peer may send a TLS server before its handshake completes, judged
// as the bytes come off the socket and before TLS parses them. A phone's
// ClientHello is a few hundred bytes and its whole part of the handshake
// under a kilobyte, while TLS itself accepts a ClientHello of 128 KiB in
// records of one byte each; a peer without the key would make the computer
// parse all of that. The guard reads the TLS record headers and the
// ClientHello's own length field, so a hello announced over
// kMaxClientHelloBytes is refused as soon as its first few bytes are in,
// whatever the records it comes in; and it counts every byte, so no peer sends
// more than kMaxBytesBeforeTls before the handshake completes.
//
// A value type without I/O; one per connection, fed in order with every byte
// read before the handshake completes. Once it has refused, it stays refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv {

// The largest ClientHello accepted (the handshake message's own length).
inline constexpr std::size_t kMaxClientHelloBytes = 16'384;
// The most bytes a peer may send before its handshake completes: a hello at
// the cap in records of any sensible size, and the rest of its flight.
inline constexpr std::size_t kMaxBytesBeforeTls = 32'768;

inline constexpr std::string_view kTlsHelloTooLarge =
    "The peer's TLS hello is larger than a phone's.";
inline constexpr std::string_view kTlsHandshakeTooLarge =
    "The peer sent more than a phone's TLS handshake.";

class TlsHelloGuard {
 public:
  enum class Verdict {
    fine,              // nothing refused so far
    helloTooLarge,     // the ClientHello announced more than kMaxClientHelloBytes
    handshakeTooLarge  // more than kMaxBytesBeforeTls bytes before the handshake completed
  };

  // The next bytes from the peer; returns the verdict on everything fed so far.
  Verdict feed(std::span<const std::uint8_t> bytes);
  Verdict verdict() const { return verdict_; }
  // The description of a refusal (empty while fine).
  std::string_view description() const;
  std::size_t bytesSeen() const { return bytesSeen_; }

 private:
  Verdict verdict_ = Verdict::fine;
  std::size_t bytesSeen_ = 0;
  // The record being read: its header while incomplete, then its payload.
  std::uint8_t recordHeader_[5] = {};
  std::size_t recordHeaderFilled_ = 0;
  std::size_t recordPayloadLeft_ = 0;
  bool recordIsHandshake_ = false;
  // The first handshake message's type and 24-bit length, across records.
  std::uint8_t helloHeader_[4] = {};
  std::size_t helloHeaderFilled_ = 0;
  bool helloJudged_ = false;
};

}  // namespace kiv
