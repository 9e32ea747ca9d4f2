// What a peer may send before its TLS handshake completes, judged byte by
// byte from the record stream: a table of record streams, each fed whole and
// in pieces of every size from one byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/TlsHelloGuard.h"

namespace kiv {
namespace {

using Verdict = TlsHelloGuard::Verdict;

// A handshake message: type, 24-bit length, then `length` bytes of body.
std::string handshakeMessage(std::uint8_t type, std::size_t length) {
  std::string message;
  message += static_cast<char>(type);
  message += static_cast<char>(length >> 16);
  message += static_cast<char>((length >> 8) & 0xFF);
  message += static_cast<char>(length & 0xFF);
  message.append(length, '\x5A');
  return message;
}

// `payload` as records of `type`, at most `size` bytes each.
std::string records(const std::string& payload, std::size_t size, std::uint8_t type = 22) {
  std::string wire;
  for (std::size_t at = 0; at < payload.size(); at += size) {
    const std::size_t n = std::min(size, payload.size() - at);
    wire += static_cast<char>(type);
    wire.append("\x03\x01", 2);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xFF);
    wire += payload.substr(at, n);
  }
  return wire;
}

std::string emptyRecord() {
  return std::string("\x16\x03\x01\x00\x00", 5);
}

struct Judged {
  Verdict verdict = Verdict::fine;
  std::size_t fedWhenRefused = 0;  // bytes fed up to the call that refused
};

Judged judge(const std::string& wire, std::size_t piece) {
  TlsHelloGuard guard;
  Judged judged;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const std::size_t n = std::min(piece, wire.size() - at);
    judged.verdict =
        guard.feed(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, n));
    if (judged.verdict != Verdict::fine) {
      judged.fedWhenRefused = at + n;
      break;
    }
  }
  EXPECT_EQ(guard.verdict(), judged.verdict);
  return judged;
}

TEST(TlsHelloGuard, JudgesTheHelloByItsAnnouncedLengthAndEverythingByItsSize) {
  const std::string phoneHello = handshakeMessage(1, 300);
  const std::string atCap = handshakeMessage(1, kMaxClientHelloBytes);
  const std::string overCap = handshakeMessage(1, kMaxClientHelloBytes + 1);
  const std::string huge = handshakeMessage(1, 131'110);
  // The rest of a phone's flight after the server's answer: key exchange,
  // change of cipher spec, finished.
  const std::string flight = records(handshakeMessage(16, 16), 4096) +
                             records(std::string(1, '\x01'), 1, 20) +
                             records(std::string(40, '\x33'), 4096);
  struct Case {
    const char* what;
    std::string wire;
    Verdict verdict;
    std::size_t refusedBy;  // refused once at most this many bytes are in (0: not refused)
  };
  const Case cases[] = {
      {"a phone's hello and the rest of its flight", records(phoneHello, 16'384) + flight,
       Verdict::fine, 0},
      {"a hello at the cap, in records of 4 KiB", records(atCap, 4096), Verdict::fine, 0},
      {"a hello one byte over the cap, refused on its header", records(overCap, 16'384),
       Verdict::helloTooLarge, 5 + 4},
      {"a huge hello in one-byte records, refused on its header", records(huge, 1),
       Verdict::helloTooLarge, 4 * 6},
      {"its header after empty records and an alert record",
       emptyRecord() + emptyRecord() + records(std::string("\x01\x00", 2), 2, 21) +
           records(huge, 2),
       Verdict::helloTooLarge, 10 + 7 + 2 * 7},
      {"a hello at the cap in one-byte records: more than a handshake's bytes", records(atCap, 1),
       Verdict::handshakeTooLarge, kMaxBytesBeforeTls + 1},
      {"endless empty records",
       [] {
         std::string wire;
         for (int i = 0; i < 7000; ++i) wire += emptyRecord();
         return wire;
       }(),
       Verdict::handshakeTooLarge, kMaxBytesBeforeTls + 1},
      {"another first message is left to TLS", records(handshakeMessage(2, 20'000), 16'384),
       Verdict::fine, 0},
      {"not TLS at all: only counted", std::string(kMaxBytesBeforeTls, 'G'), Verdict::fine, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", fed " + std::to_string(piece) + " at a time");
      Judged judged = judge(c.wire, piece);
      EXPECT_EQ(judged.verdict, c.verdict);
      if (c.refusedBy != 0) {
        // Refused in the piece that brought the deciding byte.
        EXPECT_LT(judged.fedWhenRefused, c.refusedBy + piece);
      }
    }
  }
}

TEST(TlsHelloGuard, ARefusalStandsAndSaysWhy) {
  TlsHelloGuard guard;
  EXPECT_TRUE(guard.description().empty());
  const std::string wire = records(handshakeMessage(1, kMaxClientHelloBytes + 1), 16'384);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
  EXPECT_EQ(guard.feed(std::span(bytes, wire.size())), Verdict::helloTooLarge);
  EXPECT_EQ(guard.description(), kTlsHelloTooLarge);
  // Nothing more changes it, not even a byte count over the other limit.
  const std::string more(kMaxBytesBeforeTls, '\0');
  EXPECT_EQ(guard.feed(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())),
            Verdict::helloTooLarge);

  TlsHelloGuard counting;
  EXPECT_EQ(
      counting.feed(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())),
      Verdict::fine);
  EXPECT_EQ(counting.feed(std::span(bytes, 1)), Verdict::handshakeTooLarge);
  EXPECT_EQ(counting.description(), kTlsHandshakeTooLarge);
}

}  // namespace
}  // namespace kiv
