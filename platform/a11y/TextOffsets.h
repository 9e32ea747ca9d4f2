#pragma once

// Offsets into a text: AT-SPI's unit (characters, that is Unicode scalars)
// converted to the UTF-16 code units the rest of the program counts in, and the
// boundaries of its grapheme clusters (what a reader takes for one character).
// Pure functions over UTF-8 text; an ill-formed byte counts as one scalar.
// Thread: any; each thread keeps a break iterator of its own.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

// The UTF-16 offset of the scalar offset `scalars`; none when it lies beyond the end.
std::optional<std::size_t> utf16OffsetOfScalarOffset(std::string_view utf8, std::size_t scalars);

// The byte offsets of the grapheme-cluster boundaries of `utf8`, 0 and the end
// included (so an empty text gives {0}); none when ICU cannot split texts.
std::optional<std::vector<std::size_t>> graphemeBoundaries(std::string_view utf8);

}  // namespace kiv
