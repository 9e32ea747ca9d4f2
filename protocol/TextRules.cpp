/*
 * Measures, compares, cleans and cuts UTF-8 text using ICU. Functions that go through a text
 * scalar by scalar pass a callback to forEachScalar, which hands over the scalar with its byte
 * offsets and stops when the callback returns false; a negative scalar marks an ill-formed
 * sequence, and each callback decides what that means. Comparisons by canonical equivalence go
 * through nfd, which converts to UTF-16 and decomposes, while pure ASCII takes a shortcut because
 * it is its own NFD form. No state is kept between calls.
 */
#include "protocol/TextRules.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace kiv {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Walks the text scalar by scalar; an ill-formed sequence yields a negative scalar.
template <typename Fn>
void forEachScalar(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i forward by at least one byte even when the sequence is ill-formed, so the loop ends
    // on any input.
    U8_NEXT(s, i, length, c);
    if (!fn(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) {
      return;
    }
  }
}

// Appends nothing when c is not a valid scalar, such as a lone surrogate.
void appendScalar(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, U8_MAX_LENGTH, c, error);
  if (!error) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::u16string> toUtf16(std::string_view text) {
  if (text.empty()) {
    return std::u16string();
  }
  // ICU takes int32_t lengths, so an overlong text is refused before the casts below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    return std::nullopt;
  }
  std::u16string out(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed input becomes U+FFFD instead of an error. A result that fills the buffer exactly
  // gives only a "not terminated" warning, which U_FAILURE does not count.
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::u16string> nfd(std::string_view text) {
  auto utf16 = toUtf16(text);
  if (!utf16) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  const auto* src = reinterpret_cast<const UChar*>(utf16->data());
  const auto srcLength = static_cast<int32_t>(utf16->size());
  // Text already in NFD is returned without a second buffer.
  if (unorm2_isNormalized(normalizer, src, srcLength, &status) && U_SUCCESS(status)) {
    return utf16;
  }
  status = U_ZERO_ERROR;
  // A measuring call: with no buffer, ICU reports the length needed together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected here. The status must be reset before the real
  // call, since ICU functions do nothing when handed a failure status.
  const int32_t needed = unorm2_normalize(normalizer, src, srcLength, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::nullopt;
  }
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(normalizer, src, srcLength, reinterpret_cast<UChar*>(out.data()), needed,
                   &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return out;
}

struct BreakIteratorClose {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using BreakIterator = std::unique_ptr<UBreakIterator, BreakIteratorClose>;

// The offset counts UTF-16 units. Both ends of the text are boundaries without asking ICU; if no
// iterator can be opened the answer is false, so a prefix match is then refused.
bool isGraphemeBoundary(const std::u16string& text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  BreakIterator it(ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                             static_cast<int32_t>(text.size()), &status));
  if (U_FAILURE(status) || !it) {
    return false;
  }
  return ubrk_isBoundary(it.get(), static_cast<int32_t>(offset)) != 0;
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  forEachScalar(text, [&](UChar32 c, std::size_t, std::size_t) {
    // A scalar above U+FFFF takes a surrogate pair. An ill-formed sequence is negative and so
    // falls into the one-unit case.
    units += (c > 0xFFFF) ? 2 : 1;
    return true;
  });
  return units;
}

bool isValidUtf8(std::string_view text) {
  bool valid = true;
  forEachScalar(text, [&](UChar32 c, std::size_t, std::size_t) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

bool isWhitespaceOrNewline(char32_t scalar) {
  // These are control characters by category, so the category Z test below would miss them. Tab
  // (U+0009) is not in the range and does not count as white space here.
  if ((scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85) {
    return true;
  }
  if (scalar < 0x80) {
    return scalar == 0x20;
  }
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & U_GC_Z_MASK) != 0;
}

bool isControlCharacter(char32_t scalar) {
  if (scalar < 0x80) {
    return scalar < 0x20 || scalar == 0x7F;
  }
  // Cf covers invisible formatting characters such as the zero-width joiner U+200D, so an emoji
  // sequence joined with it counts as having control characters.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

bool hasControlCharacters(std::string_view text) {
  bool found = false;
  forEachScalar(text, [&](UChar32 c, std::size_t, std::size_t) {
    found = c < 0 || isControlCharacter(static_cast<char32_t>(c));
    return !found;
  });
  return found;
}

// Two forward passes find the ends, and an ill-formed sequence counts as content. For " a b " the
// first pass sets begin to 1; the second, over "a b ", last sets end at 1 + 3 = 4, giving "a b".
// With white space only, begin stays at the text's size and the view is empty.
std::string_view trimmedView(std::string_view text) {
  // Find the first scalar that is not white space.
  std::size_t begin = text.size();
  forEachScalar(text, [&](UChar32 c, std::size_t start, std::size_t) {
    if (c >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(c))) {
      return true;
    }
    begin = start;
    return false;
  });
  // Find the end of the last scalar that is not white space.
  std::size_t end = begin;
  forEachScalar(text.substr(begin), [&](UChar32 c, std::size_t, std::size_t stop) {
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) {
      end = begin + stop;
    }
    return true;
  });
  return text.substr(begin, end - begin);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  // Two ASCII texts are canonically equal only when their bytes are, and those were just found to
  // differ.
  if (isAscii(a) && isAscii(b)) {
    return false;
  }
  auto na = nfd(a);
  auto nb = nfd(b);
  return na && nb && *na == *nb;
}

bool canonicallyStartsWith(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) {
    return true;
  }
  if (isAscii(text) && isAscii(prefix)) {
    // In ASCII only CR LF forms a two-scalar character.
    return text.starts_with(prefix) &&
           !(prefix.back() == '\r' && text.size() > prefix.size() && text[prefix.size()] == '\n');
  }
  auto nt = nfd(text);
  auto np = nfd(prefix);
  if (!nt || !np || !nt->starts_with(*np)) {
    return false;
  }
  return isGraphemeBoundary(*nt, np->size());
}

std::string canonicalKey(std::string_view text) {
  if (isAscii(text)) {
    return std::string(text);
  }
  auto n = nfd(text);
  // When normalization fails, the text's own bytes serve as the key.
  if (!n) {
    return std::string(text);
  }
  std::string out;
  for (std::size_t i = 0; i < n->size();) {
    UChar32 c = 0;
    U16_NEXT(n->data(), i, n->size(), c);
    appendScalar(out, c);
  }
  return out;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  // Only a first estimate: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  forEachScalar(text, [&](UChar32 c, std::size_t start, std::size_t stop) {
    if (c < 0) {
      appendScalar(out, 0xFFFD);
    } else {
      out.append(text.substr(start, stop - start));
    }
    return true;
  });
  return out;
}

std::string truncatedToBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return std::string(text);
  }
  std::size_t cut = 0;
  forEachScalar(text, [&](UChar32, std::size_t, std::size_t stop) {
    // With "aé" (1 + 2 bytes) and a limit of 2, "a" sets cut to 1 and "é" would end at 3, so the
    // result is "a". A combining mark can still be parted from its base.
    if (stop > maxBytes) {
      return false;
    }
    cut = stop;
    return true;
  });
  return std::string(text.substr(0, cut));
}

std::string truncatedToUtf16(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t cut = 0;
  forEachScalar(text, [&](UChar32 c, std::size_t, std::size_t stop) {
    units += (c > 0xFFFF) ? 2 : 1;
    // The units are added before the test, so a surrogate pair that would only half fit is left
    // out whole.
    if (units > maxUnits) {
      return false;
    }
    cut = stop;
    return true;
  });
  return std::string(text.substr(0, cut));
}

std::string withoutControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](UChar32 c, std::size_t start, std::size_t stop) {
    if (c >= 0 && !isControlCharacter(static_cast<char32_t>(c))) {
      out.append(text.substr(start, stop - start));
    }
    return true;
  });
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(trimmedView(text));
}

std::string sanitizedName(std::string_view text, std::size_t maxBytes) {
  // Control characters go first because removing them can expose white space at the ends. The
  // string needs a name of its own, as trimmedView returns a view into it.
  const std::string clean = withoutControlCharacters(text);
  const std::string cut = truncatedToBytes(trimmedView(clean), maxBytes);
  // The cut can land just after a space: "ab cd" cut to 3 bytes is "ab ", which becomes "ab".
  return trimmed(cut);
}

}  // namespace kiv
