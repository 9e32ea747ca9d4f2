#include "platform/json/Utf8.h"

#include <cstdint>
#include <cstring>

namespace kiv::json {

std::size_t utf8SequenceLength(const unsigned char* s) {
  const unsigned lead = s[0];
  auto follows = [s](int i) { return (s[i] & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && s[1] > 0x9F) return 0;  // a surrogate
    return follows(1) && follows(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
    return follows(1) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Plain ASCII eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A sequence cut by the end of the text: check it on a copy with a zero
    // after it, which no sequence accepts as a continuation.
    unsigned char tail[5] = {};
    const unsigned char* s = p;
    if (end - p < 4) {
      std::memcpy(tail, p, static_cast<std::size_t>(end - p));
      s = tail;
    }
    const std::size_t length = utf8SequenceLength(s);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace kiv::json
