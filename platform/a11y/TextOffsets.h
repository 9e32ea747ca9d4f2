#pragma once

// Offsets into a text, converted between AT-SPI's unit (characters, that is
// Unicode scalars) and the UTF-16 code units the rest of the program counts in.
// Pure functions over UTF-8 text; an ill-formed byte counts as one scalar.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv {

// The UTF-16 offset of the scalar offset `scalars`; none when it lies beyond the end.
std::optional<std::size_t> utf16OffsetOfScalarOffset(std::string_view utf8, std::size_t scalars);

}  // namespace kiv
