#pragma once

// The step of the JSON reader's string scan: how many plain characters a
// string continues with. A quote, a backslash, a control character (below
// 0x20) or a byte of 0x80 and above (the start of a multi-byte character)
// ends the run; the reader looks at that byte itself.
//
// Each form reads a whole step of bytes at once, which must all be readable
// (the reader keeps zero padding after its text). Two forms: words of eight
// bytes on any machine, and sixteen-byte vectors where SSE2 is. The reader
// uses the wider one it can; both are tested on every machine that has them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::json::detail {

// Eight bytes read as one little-endian word.
inline constexpr std::size_t kWordScanStep = 8;

// The number of plain characters at the start of the eight bytes at `q`:
// kWordScanStep when all are.
inline unsigned plainRunInWord(const char* q) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  // The high bit of each byte below `limit` (at most 0x80), exactly: the
  // lowest flag is the first such byte (flags above it may be false).
  const auto below = [](std::uint64_t word, std::uint8_t limit) {
    return (word - kOnes * limit) & ~word & kHighBits;
  };
  std::uint64_t word;
  std::memcpy(&word, q, sizeof word);
  const std::uint64_t ends = below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) |
                             below(word, 0x20) | (word & kHighBits);
  return ends == 0 ? static_cast<unsigned>(kWordScanStep)
                   : static_cast<unsigned>(std::countr_zero(ends) / 8);
}

#if defined(__SSE2__)
inline constexpr std::size_t kVectorScanStep = 16;

// The number of plain characters at the start of the sixteen bytes at `q`:
// kVectorScanStep when all are.
inline unsigned plainRunInVector(const char* q) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Compared as signed bytes: below 0x20, and 0x80 and above (negative).
  const __m128i other = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const auto ends =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), other)));
  return ends == 0 ? static_cast<unsigned>(kVectorScanStep)
                   : static_cast<unsigned>(std::countr_zero(ends));
}

inline constexpr std::size_t kScanStep = kVectorScanStep;
inline unsigned plainRun(const char* q) {
  return plainRunInVector(q);
}
#else
inline constexpr std::size_t kScanStep = kWordScanStep;
inline unsigned plainRun(const char* q) {
  return plainRunInWord(q);
}
#endif

}  // namespace kiv::json::detail
