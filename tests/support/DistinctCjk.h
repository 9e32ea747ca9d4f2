#pragma once

// A text of `count` distinct CJK characters from `first` on (UTF-8), none of
// them on any keyboard layout: each needs a key bound for it.

#include <string>

namespace kiv::test {

inline std::string distinctCjk(int count, char32_t first = 0x4e00) {
  std::string text;
  for (char32_t cp = first; cp < first + static_cast<char32_t>(count); ++cp) {
    text += static_cast<char>(0xe0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return text;
}

}  // namespace kiv::test
