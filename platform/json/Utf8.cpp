/*
 * Checks UTF-8 in two ways: one sequence at a time by its lead byte, and a whole text at once
 * through simdjson.
 */
#include "platform/json/Utf8.h"

#include <simdjson.h>

namespace kiv::json {

std::size_t utf8SequenceLength(const unsigned char* s, std::size_t remaining) {
  const unsigned lead = s[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  // C0 and C1 could only begin overlong forms; like stray continuation bytes, they leave `length`
  // at 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  // The length test comes first, so `s[1]` is read only when it lies within `remaining`.
  if (length == 0 || remaining < length || s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace kiv::json
