#include "protocol/Uuid.h"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kiv {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Words of text are read low byte first.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

std::uint64_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte of `word` (all below 0x80) that is at least `low`.
constexpr std::uint64_t atLeast(std::uint64_t word, std::uint8_t low) {
  return (word + kEachByte * (0x80 - low)) & kHighBits;
}
// The high bit of each byte of `word` (all below 0x80) that is at most `high`.
constexpr std::uint64_t atMost(std::uint64_t word, std::uint8_t high) {
  return ~(word + kEachByte * (0x7F - high)) & kHighBits;
}

// The four bytes that eight hexadecimal digits of either case spell, the
// first two digits in the lowest byte. Sets bits of `invalid` when one of the
// eight is not a digit.
inline std::uint64_t hexBytes(std::uint64_t word, std::uint64_t& invalid) {
  invalid |= word & kHighBits;  // beyond ASCII (the tests below assume none)
  const std::uint64_t lower = word | kEachByte * 0x20;  // 'A'-'F' as 'a'-'f'; digits stay
  const std::uint64_t digit = atLeast(word, '0') & atMost(word, '9');
  const std::uint64_t letter = atLeast(lower, 'a') & atMost(lower, 'f');
  invalid |= (digit | letter) ^ kHighBits;
  // Each digit's value: its low four bits, plus 9 for a letter (bit 6 set).
  const std::uint64_t nibbles = (word & kEachByte * 0x0F) + ((word >> 6) & kEachByte) * 9;
  // Pairs of digits into bytes, then the bytes side by side.
  std::uint64_t packed = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
  packed = (packed | (packed >> 8)) & 0x0000FFFF0000FFFFull;
  return (packed | (packed >> 16)) & 0xFFFFFFFFull;
}

}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  // The 32 digits in four words of eight, decoded in registers and stored in
  // one piece: the identifier is next read whole, and a read that spans
  // several stores waits for them all.
  const char* p = text.data();
  std::uint64_t invalid = 0;
  const std::uint64_t low =
      hexBytes(load64(p), invalid) | hexBytes(load32(p + 9) | load32(p + 14) << 32, invalid) << 32;
  const std::uint64_t high = hexBytes(load32(p + 19) | load32(p + 24) << 32, invalid) |
                             hexBytes(load64(p + 28), invalid) << 32;
  if (invalid != 0) return std::nullopt;
  using Pair = std::uint64_t __attribute__((vector_size(16)));
  const Pair joined = {low, high};
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &joined, sizeof joined);
  return Uuid(bytes);
}

void Uuid::writeTo(char* out) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHexUpper[bytes_[i] >> 4];
    out[pos++] = kHexUpper[bytes_[i] & 15];
  }
}

std::string Uuid::toString() const {
  std::string text(36, '\0');
  writeTo(text.data());
  return text;
}

}  // namespace kiv
