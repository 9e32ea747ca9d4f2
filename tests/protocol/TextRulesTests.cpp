#include <gtest/gtest.h>

#include <string>

#include "protocol/TextRules.h"

namespace kiv {
namespace {

using namespace std::string_literals;

TEST(TextRules, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\u00e9"), 1u);      // 2 bytes, 1 unit
  EXPECT_EQ(utf16Length("\u20ac"), 1u);      // 3 bytes, 1 unit
  EXPECT_EQ(utf16Length("\U0001F600"), 2u);  // 4 bytes, 2 units
  EXPECT_EQ(utf16Length("a\U0001F600b"), 4u);
}

TEST(TextRules, TrimmingUsesSeparatorsAndNewlinesOnly) {
  EXPECT_EQ(trimmedView("  a b  "), "a b");
  EXPECT_EQ(trimmedView("\u00a0\u2028x\u3000\n\r\u0085"), "x");
  EXPECT_EQ(trimmedView(" \n "), "");
  // A tab is a control character, not one of the trimmed separators.
  EXPECT_EQ(trimmedView("\tx\t"), "\tx\t");
  EXPECT_EQ(trimmedView(""), "");
}

TEST(TextRules, ControlCharactersAreCcAndCf) {
  EXPECT_FALSE(hasControlCharacters("Studio Display \u00e9"));
  EXPECT_TRUE(hasControlCharacters("a\tb"));
  EXPECT_TRUE(hasControlCharacters("a\u0085"));   // Cc above ASCII
  EXPECT_TRUE(hasControlCharacters("a\u200bb"));  // zero-width space, Cf
  EXPECT_TRUE(hasControlCharacters("x\u202e"));   // bidi override, Cf
  EXPECT_TRUE(hasControlCharacters("a\0b"s));
  EXPECT_TRUE(hasControlCharacters("a\xff"s));         // ill-formed UTF-8
  EXPECT_TRUE(hasControlCharacters("\xed\xa0\x80"s));  // encoded surrogate
}

TEST(TextRules, CanonicalEquivalence) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_FALSE(canonicallyEqual("cafe", decomposed));
  EXPECT_EQ(canonicalKey(composed), canonicalKey(decomposed));

  EXPECT_TRUE(canonicallyStartsWith(decomposed + " noir", composed));
  EXPECT_TRUE(canonicallyStartsWith(composed + " noir", decomposed));
  // Character by character: "e" followed by a combining accent is not "e".
  EXPECT_FALSE(canonicallyStartsWith(decomposed, "cafe"));
  EXPECT_FALSE(canonicallyStartsWith("a\r\n", "a\r"));
  EXPECT_TRUE(canonicallyStartsWith("a\r\n", "a"));
  EXPECT_TRUE(canonicallyStartsWith("anything", ""));
  EXPECT_FALSE(canonicallyStartsWith("ab", "abc"));
}

TEST(TextRules, ProducerHelpersMakeTextValid) {
  // Cut on a code-point boundary: the euro sign (3 bytes) does not fit in 2.
  EXPECT_EQ(truncatedToBytes("a\u20acb", 2), "a");
  EXPECT_EQ(truncatedToBytes("a\u20acb", 4), "a\u20ac");
  EXPECT_EQ(truncatedToBytes("abc", 10), "abc");
  EXPECT_EQ(truncatedToUtf16("a\U0001F600", 2), "a");
  EXPECT_EQ(truncatedToUtf16("a\U0001F600", 3), "a\U0001F600");
  EXPECT_EQ(withoutControlCharacters("a\tb\u200bc\xff"s), "abc");
  EXPECT_EQ(validUtf8("a\xff"
                      "b"s),
            "a\ufffdb");
  EXPECT_TRUE(isValidUtf8(validUtf8("\xc3\x28\xe2\x82"s)));
  EXPECT_EQ(sanitizedName("  \tMy\u200b Phone  ", 255), "My Phone");
  EXPECT_EQ(sanitizedName("ab \u20ac", 4), "ab");
}

}  // namespace
}  // namespace kiv
