#pragma once

// UTF-8 as JSON text may hold it: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace kiv::json {

// The length of the well-formed sequence that starts at `s` (1 for an ASCII
// byte, 2 to 4 for others), or zero when it is not one or needs more than the
// `remaining` bytes.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t remaining);

// True when all of `text` is well-formed UTF-8 (simdjson's check).
bool isValidUtf8(std::string_view text);

}  // namespace kiv::json
