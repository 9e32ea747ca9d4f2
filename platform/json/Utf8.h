#pragma once

// UTF-8 as JSON text may hold it: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace kiv::json {

// The length of the well-formed sequence of two to four bytes that starts at
// `s`, or zero. Reads no further than the first byte that does not fit, so a
// zero byte after the text is enough to stop it.
std::size_t utf8SequenceLength(const unsigned char* s);

// True when all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace kiv::json
