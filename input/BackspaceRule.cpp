#include "input/BackspaceRule.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>

namespace kiv {

namespace {

// Pango's test of a cluster's first character: BackSpace removes the whole
// cluster in these ranges (and for emoji), one character of it elsewhere.
bool deletesWholeCluster(UChar32 base) {
  const bool latin = (base >= 0x20 && base <= 0x2AF) || (base >= 0x1E00 && base <= 0x1EFF);
  const bool cyrillic = base >= 0x400 && base <= 0x52F;
  const bool greek = (base >= 0x370 && base <= 0x3FF) || (base >= 0x1F00 && base <= 0x1FFF);
  const bool kana = base >= 0x3040 && base <= 0x30FF;
  const bool hangul = base >= 0xAC00 && base <= 0xD7A3;
  const bool math = base >= 0x2200 && base <= 0x22FF;
  const bool emoji = u_hasBinaryProperty(base, UCHAR_EMOJI);
  return latin || cyrillic || greek || kana || hangul || math || emoji;
}

// The start of the last grapheme cluster of `text` (not empty).
int32_t lastClusterStart(const icu::UnicodeString& text, icu::BreakIterator& clusters) {
  clusters.setText(text);
  const int32_t start = clusters.preceding(text.length());
  return start == icu::BreakIterator::DONE ? 0 : start;
}

}  // namespace

BackspaceRule backspaceRuleOfToolkit(std::string_view toolkit) {
  if (toolkit == "GTK" || toolkit == "gtk" || toolkit == "GAIL") return BackspaceRule::pango;
  if (toolkit == "Qt" || toolkit == "QT") return BackspaceRule::scalar;
  return BackspaceRule::cluster;
}

std::size_t backspacePresses(std::string_view text, BackspaceRule rule) {
  auto rest = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (rule == BackspaceRule::scalar) {
    return static_cast<std::size_t>(rest.countChar32());
  }
  UErrorCode status = U_ZERO_ERROR;
  // Made once per thread: making one costs more than counting a correction.
  thread_local std::unique_ptr<icu::BreakIterator> clusters;
  if (!clusters) {
    clusters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) clusters.reset();
  }
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (!clusters || U_FAILURE(status)) return static_cast<std::size_t>(rest.countChar32());
  std::size_t presses = 0;
  while (!rest.isEmpty()) {
    ++presses;
    const int32_t start = lastClusterStart(rest, *clusters);
    const UChar32 last = rest.char32At(rest.moveIndex32(rest.length(), -1));
    // Pango also removes one character after a virama, whatever the base.
    const bool byCharacter =
        rule == BackspaceRule::pango &&
        (!deletesWholeCluster(rest.char32At(start)) || u_getCombiningClass(last) == 9);
    if (!byCharacter) {
      rest.truncate(start);
      continue;
    }
    // As GTK does: the cluster goes, and all but the last character of its
    // decomposition comes back.
    icu::UnicodeString cluster = nfd->normalize(rest.tempSubString(start), status);
    if (U_FAILURE(status)) return presses + static_cast<std::size_t>(rest.countChar32());
    cluster.truncate(cluster.moveIndex32(cluster.length(), -1));
    rest.truncate(start);
    rest.append(cluster);
  }
  return presses;
}

}  // namespace kiv
