#pragma once

// Text rules shared by the protocol's limits and by the components that produce text for
// the phone. All texts are UTF-8; ill-formed UTF-8 counts as text with a control character
// (it can never be a valid name or message), and the producer helpers below replace it.
// Pure functions (ICU underneath), safe from any thread.
//
// Terms:
//  - white space and newlines: general category Z plus U+000A..U+000D and U+0085;
//  - control characters: general categories Cc and Cf;
//  - equality and prefixes compare canonically equivalent texts as equal, character
//    (grapheme cluster) by character.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// --- Measuring and judging ---

// Number of UTF-16 code units of the text (an ill-formed byte counts as one unit).
std::size_t utf16Length(std::string_view text);

bool isValidUtf8(std::string_view text);

bool isWhitespaceOrNewline(char32_t scalar);
bool isControlCharacter(char32_t scalar);

// True when any scalar is Cc or Cf, or when the text is not well-formed UTF-8.
bool hasControlCharacters(std::string_view text);

// The text without white space and newlines at either end (a view into `text`).
std::string_view trimmedView(std::string_view text);

// Canonical equivalence (NFD comparison).
bool canonicallyEqual(std::string_view a, std::string_view b);

// True when `text` begins with `prefix` character by character, characters compared by
// canonical equivalence: "e\u0301" does not begin with "e".
bool canonicallyStartsWith(std::string_view text, std::string_view prefix);

// A key under which canonically equivalent texts are equal (their NFD form; ASCII text is
// returned as it is). For distinctness tests over lists.
std::string canonicalKey(std::string_view text);

// --- Making text valid (for producers, so a send never fails on their text) ---

// Ill-formed UTF-8 sequences replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// At most `maxBytes` bytes, cut at a code-point boundary (never splits a scalar).
std::string truncatedToBytes(std::string_view text, std::size_t maxBytes);

// At most `maxUnits` UTF-16 code units, cut at a code-point boundary.
std::string truncatedToUtf16(std::string_view text, std::size_t maxUnits);

// Every Cc and Cf scalar removed (and ill-formed sequences dropped).
std::string withoutControlCharacters(std::string_view text);

// Trimmed copy.
std::string trimmed(std::string_view text);

// Control characters removed, then trimmed, then cut to `maxBytes` and trimmed again, so
// the result passes the name rules whenever anything printable remains.
std::string sanitizedName(std::string_view text, std::size_t maxBytes);

}  // namespace kiv
