#include "protocol/Uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace kiv {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of each hexadecimal digit, either case; -1 for any other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['A' + i] = static_cast<std::int8_t>(10 + i);
    values['a' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

// Where each byte's two digits start in the 8-4-4-4-12 text.
constexpr std::array<std::uint8_t, 16> kDigitPairStarts = {0,  2,  4,  6,  9,  11, 14, 16,
                                                           19, 21, 24, 26, 28, 30, 32, 34};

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
  std::array<std::uint8_t, 16> bytes;
  int invalid = 0;  // gathers the sign bit of any non-digit
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t at = kDigitPairStarts[i];
    const int high = kHexValues[static_cast<unsigned char>(text[at])];
    const int low = kHexValues[static_cast<unsigned char>(text[at + 1])];
    invalid |= high | low;
    bytes[i] = static_cast<std::uint8_t>(((high & 0xF) << 4) | (low & 0xF));
  }
  if (invalid < 0) return std::nullopt;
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
