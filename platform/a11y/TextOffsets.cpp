#include "platform/a11y/TextOffsets.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace kiv {

std::optional<std::size_t> utf16OffsetOfScalarOffset(std::string_view utf8, std::size_t scalars) {
  std::size_t units = 0;
  int32_t index = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  for (std::size_t counted = 0; counted < scalars; ++counted) {
    if (index >= length) return std::nullopt;
    UChar32 c = 0;
    U8_NEXT(utf8.data(), index, length, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace kiv
