#include "platform/json/Base64.h"

#include <array>
#include <cstring>

namespace kiv::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so three input bytes take
// two table look-ups.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint8_t kInvalid = 0xFF;
struct DecodeTable {
  std::array<std::uint8_t, 256> values{};
  constexpr DecodeTable() {
    for (auto& v : values) v = kInvalid;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

void base64EncodeTo(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  const char* pairs = kPairs.chars.data();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
    in += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + base64EncodedLength(bytes.size()));
  base64EncodeTo(bytes, out.data() + start);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  const std::size_t length = text.size();
  if (length % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (length == 0) return bytes;
  std::size_t padding = 0;
  if (text[length - 1] == '=') padding = text[length - 2] == '=' ? 2 : 1;
  bytes.resize(length / 4 * 3 - padding);

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* out = bytes.data();
  const std::size_t fullGroups = length / 4 - (padding ? 1 : 0);
  const std::uint8_t* table = kDecode.values.data();
  for (std::size_t g = 0; g < fullGroups; ++g, in += 4, out += 3) {
    const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  if (padding) {
    const std::uint8_t a = table[in[0]], b = table[in[1]];
    if ((a | b) & 0xC0) return std::nullopt;
    if (padding == 2) {
      if (b & 0x0F) return std::nullopt;  // unused bits must be zero
      out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      const std::uint8_t c = table[in[2]];
      if (c & 0xC0) return std::nullopt;
      if (c & 0x03) return std::nullopt;
      out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      out[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
  }
  return bytes;
}

}  // namespace kiv::json
