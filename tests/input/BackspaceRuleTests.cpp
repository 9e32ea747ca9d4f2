/*
 * Pins how many Backspace presses delete a given text under the three counting rules, and which
 * rule a toolkit name selects. One table gives each text its expected count per rule, and a loop
 * runs every row through the same function. The name lookup is checked separately, so a wrong
 * mapping and a wrong count fail in different tests.
 */
#include "input/BackspaceRule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(BackspaceRule, PressesThatDeleteATextInEachToolkit) {
  struct Row {
    const char* checks;
    std::string text;
    std::size_t pango;
    std::size_t scalar;
    std::optional<std::size_t> cluster;  // none: depends on the Unicode version
  };
  // The rules part where one cluster holds several code points. For the four code points 0B95 0BCA
  // 0B9F 0BC1, scalar needs 4 presses and cluster 2; pango needs 3, two for the last pair and one
  // for the first.
  const std::vector<Row> rows = {
      {"nothing to delete", "", 0, 0, 0},
      {"Latin letters go one by one", "abc", 3, 3, 3},
      {"a decomposed accent after a Latin letter goes with it", "e\u0301", 1, 2, 1},
      {"Cyrillic and Greek clusters go whole", "\u0439\u0301\u03AC", 2, 3, 2},
      {"a Thai consonant and vowel sign: one each in GTK", "\u0E14\u0E35", 2, 2, 1},
      {"Thai word of four clusters", "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", 6, 6, 4},
      {"Devanagari consonant, virama, consonant, vowel sign", "\u0938\u094D\u0924\u0947", 4, 4,
       std::nullopt},
      {"a Tamil two-part vowel sign goes with its consonant in GTK", "\u0B95\u0BCA", 1, 2, 1},
      {"Tamil word: the vowel sign of its last cluster goes first", "\u0B95\u0BCA\u0B9F\u0BC1", 3,
       4, 2},
      {"a Bengali two-part vowel sign goes with its consonant in GTK", "\u09AC\u09CB\u09A8", 2, 3,
       2},
      {"a Malayalam two-part vowel sign goes with its consonant in GTK", "\u0D15\u0D4A", 1, 2, 1},
      {"a precomposed Arabic alef with madda goes whole", "\u0622\u0645\u0646", 3, 3, 3},
      {"Bengali consonant and vowel sign", "\u0995\u09BF", 2, 2, 1},
      {"a family emoji goes whole in GTK", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 5, 1},
      {"a flag goes whole in GTK", "\U0001F1EB\U0001F1F7", 1, 2, 1},
      {"a skin tone goes with its emoji in GTK", "\U0001F44D\U0001F3FD", 1, 2, 1},
      {"Hangul syllables and CJK ideographs", "\uD55C\u4E2D", 2, 2, 2},
  };
  for (const auto& row : rows) {
    // The rows share the same expectations, so the trace tells which row failed.
    SCOPED_TRACE(row.checks);
    EXPECT_EQ(backspacePresses(row.text, BackspaceRule::pango), row.pango);
    EXPECT_EQ(backspacePresses(row.text, BackspaceRule::scalar), row.scalar);
    // A row without a cluster count still checks the other two rules.
    if (row.cluster) {
      EXPECT_EQ(backspacePresses(row.text, BackspaceRule::cluster), *row.cluster);
    }
  }
}

TEST(BackspaceRule, ToolkitNames) {
  EXPECT_EQ(backspaceRuleOfToolkit("GTK"), BackspaceRule::pango);
  EXPECT_EQ(backspaceRuleOfToolkit("Qt"), BackspaceRule::scalar);
  // An empty or unlisted name falls back to whole clusters.
  EXPECT_EQ(backspaceRuleOfToolkit(""), BackspaceRule::cluster);
  EXPECT_EQ(backspaceRuleOfToolkit("Gecko"), BackspaceRule::cluster);
}

}  // namespace
}  // namespace kiv
