#include "platform/json/Base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KIV_BASE64_X86 1
#endif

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

// The scalar kernel; also ends the vector kernels.
void encodeScalar(const std::uint8_t* in, std::size_t n, char* out) {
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

#if KIV_BASE64_X86

// The vector kernels take twelve input bytes per 128-bit lane and give sixteen characters:
// 1. A byte shuffle spreads every three bytes b0 b1 b2 over a 32-bit lane as b1 b0 b2 b1, so
//    its low 16 bits read b0b1 and its high 16 bits b1b2 (little-endian).
// 2. Two masks pick the four 6-bit values a b c d and two 16-bit multiplies move each to the
//    bottom of its own byte: mulhi by 2^6 and 2^10 shifts a and c right, mullo by 2^4 and
//    2^8 shifts b and d left.
// 3. Each value gets the offset of its alphabet range (A-Z, a-z, 0-9, "+", "/") from a
//    16-entry table, indexed by a byte-wise range code.

__attribute__((target("ssse3"))) inline __m128i encodeLane(__m128i in) {
  const __m128i spread =
      _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0FC0FC00)),
                                     _mm_set1_epi32(0x04000040));
  const __m128i bd = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003F03F0)),
                                     _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(ac, bd);
  // Range code: 0 for a-z (26..51), 1..10 for digits, 11 for "+", 12 for "/", 13 for A-Z.
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
  const __m128i code = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                    _mm_and_si128(upper, _mm_set1_epi8(13)));
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, code));
}

__attribute__((target("avx2"))) inline __m256i encodeLanes(__m256i in) {
  const __m256i spread =
      _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1,
                                               0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)),
                                        _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(ac, bd);
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
  const __m256i code = _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                       _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, code));
}

// Each step loads 16 bytes and uses 12, so it runs while 16 are left; the scalar loop ends.
__attribute__((target("ssse3"))) void encodeSsse3(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encodeLane(chunk));
    in += 12;
    n -= 12;
    out += 16;
  }
  encodeScalar(in, n, out);
}

// Each step loads 16 bytes at `in` and 16 at `in + 12` (one per lane) and uses 24, so it runs
// while 28 are left; the SSSE3 kernel ends.
__attribute__((target("avx2"))) void encodeAvx2(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 28) {
    const __m256i chunk = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeLanes(chunk));
    in += 24;
    n -= 24;
    out += 32;
  }
  encodeSsse3(std::span(in, n), out);
}

#endif  // KIV_BASE64_X86

}  // namespace

bool base64KernelSupported(Base64Kernel kernel) {
  switch (kernel) {
    case Base64Kernel::scalar:
      return true;
#if KIV_BASE64_X86
    case Base64Kernel::ssse3:
      return __builtin_cpu_supports("ssse3");
    case Base64Kernel::avx2:
      return __builtin_cpu_supports("avx2");
#else
    case Base64Kernel::ssse3:
    case Base64Kernel::avx2:
      return false;
#endif
  }
  return false;
}

void base64EncodeWith(Base64Kernel kernel, std::span<const std::uint8_t> bytes, char* out) {
#if KIV_BASE64_X86
  if (kernel == Base64Kernel::avx2 && __builtin_cpu_supports("avx2")) {
    encodeAvx2(bytes, out);
    return;
  }
  if (kernel == Base64Kernel::ssse3 && __builtin_cpu_supports("ssse3")) {
    encodeSsse3(bytes, out);
    return;
  }
#else
  (void)kernel;
#endif
  encodeScalar(bytes.data(), bytes.size(), out);
}

void base64EncodeTo(std::span<const std::uint8_t> bytes, char* out) {
#if KIV_BASE64_X86
  if (__builtin_cpu_supports("avx2")) {
    encodeAvx2(bytes, out);
    return;
  }
  if (__builtin_cpu_supports("ssse3")) {
    encodeSsse3(bytes, out);
    return;
  }
#endif
  encodeScalar(bytes.data(), bytes.size(), out);
}

void base64EncodeScalarTo(std::span<const std::uint8_t> bytes, char* out) {
  encodeScalar(bytes.data(), bytes.size(), out);
}

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  // Input bytes per slice: a multiple of three, so only the last slice can end in padding, and
  // small enough that its characters stay in the first-level cache.
  constexpr std::size_t kSliceBytes = 3 * 2048;
  out.reserve(out.size() + base64EncodedLength(bytes.size()));
  while (!bytes.empty()) {
    const auto slice = bytes.first(std::min(bytes.size(), kSliceBytes));
    const std::size_t start = out.size();
    out.resize(start + base64EncodedLength(slice.size()));
    base64EncodeTo(slice, out.data() + start);
    bytes = bytes.subspan(slice.size());
  }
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
