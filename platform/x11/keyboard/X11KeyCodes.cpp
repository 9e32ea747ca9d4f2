/*
 * Maps characters to keysyms and back by range checks; the way back is not exact, since carriage
 * return becomes Return, which reads as newline.
 */
#include "platform/x11/keyboard/X11KeyCodes.h"

namespace kiv {

std::optional<std::uint32_t> keysymForCodePoint(char32_t cp) {
  if (cp == U'\t') return Keysym::tab;
  if (cp == U'\n' || cp == U'\r') return Keysym::returnKey;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
  // Surrogates and values past Unicode's end are not characters.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  // For example, U+20AC gives 0x010020AC.
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

std::optional<char32_t> codePointForKeysym(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym < 0x100))
    return static_cast<char32_t>(keysym);
  // Starts at 0x100: Latin-1 in Unicode form, such as 0x01000041, gives none.
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff)
    return static_cast<char32_t>(keysym - 0x01000000);
  if (keysym == Keysym::returnKey) return U'\n';
  if (keysym == Keysym::tab) return U'\t';
  return std::nullopt;
}

}  // namespace kiv
