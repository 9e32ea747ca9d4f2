/*
 * Walks UTF-8 text with ICU to turn scalar counts into UTF-16 offsets and to list where grapheme
 * clusters begin and end. The functions share no state except a break iterator that each thread
 * creates on first use and points at a new text on each call.
 */
#include "platform/a11y/TextOffsets.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace kiv {

namespace {

struct UTextClose {
  void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::optional<std::size_t> utf16OffsetOfScalarOffset(std::string_view utf8, std::size_t scalars) {
  std::size_t units = 0;
  int32_t index = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  for (std::size_t counted = 0; counted < scalars; ++counted) {
    if (index >= length) return std::nullopt;
    UChar32 c = 0;
    U8_NEXT(utf8.data(), index, length, c);
    // Scalars above 0xFFFF take a surrogate pair: offset 2 into "a", an emoji and "b" gives 1 + 2
    // = 3. An ill-formed sequence yields a negative value and so adds one unit.
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::optional<std::vector<std::size_t>> graphemeBoundaries(std::string_view utf8) {
  std::vector<std::size_t> bounds{0};
  if (utf8.empty()) return bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextClose> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
  // Made once per thread: making one costs more than splitting a text.
  thread_local std::unique_ptr<icu::BreakIterator> made;
  if (!made && U_SUCCESS(status)) {
    made.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Left empty after a failure, so the next call on this thread tries again.
    if (U_FAILURE(status)) made.reset();
  }
  if (!made || U_FAILURE(status)) return std::nullopt;
  made->setText(text.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  // The offsets are bytes because the text was opened as UTF-8: "e" with a combining acute accent
  // gives {0, 3}.
  for (auto b = made->next(); b != icu::BreakIterator::DONE; b = made->next()) {
    bounds.push_back(static_cast<std::size_t>(b));
  }
  if (bounds.back() != utf8.size()) bounds.push_back(utf8.size());
  // Points the iterator at nothing, so it never outlives the text it read.
  made->setText(icu::UnicodeString());
  return bounds;
}

}  // namespace kiv
