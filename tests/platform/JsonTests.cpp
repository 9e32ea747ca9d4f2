// The JSON reader and writer at their edges: numbers near the limits of the
// integer and double forms, nesting at the depth limit, texts of every short
// length, whitespace between tokens, and empty values.
// (The everyday forms are tested with the protocol's coding.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"
#include "platform/json/Utf8.h"

namespace kiv::json {
namespace {

std::string written(double value) {
  std::string out;
  JsonWriter(out).number(value);
  return out;
}

TEST(JsonNumbers, EveryFiniteDoubleIsWrittenInAFormTheReaderTakesBack) {
  const double values[] = {
      9.223372036854776e18,   // 2^63: just beyond the signed range
      -9.223372036854778e18,  // just below it
      1.8446744073709552e19,  // 2^64
      1.2345678901234568e20,
      9.999999999999999e20,  // the largest double written without exponent before
      -5.5e20,
      1e21,
      9.2e18,  // still within the signed range
  };
  JsonReader reader;
  for (double value : values) {
    const std::string text = written(value);
    SCOPED_TRACE(text);
    std::optional<double> back;
    EXPECT_NO_THROW(back = reader.parse(text).number());
    EXPECT_EQ(back, value);
  }
}

TEST(JsonNumbers, NegativeZeroKeepsItsSign) {
  const std::string text = written(-0.0);
  EXPECT_EQ(text, "-0.0");
  JsonReader reader;
  const auto back = reader.parse(text).number();
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::signbit(*back));
  EXPECT_EQ(written(0.0), "0");
}

TEST(JsonNumbers, TooSmallForADoubleReadsAsZeroOfItsSign) {
  JsonReader reader;
  for (const char* text :
       {"1e-400", "-1e-400", "0.0000000000000000000001e-330", "-123e-999999999999"}) {
    SCOPED_TRACE(text);
    const auto value = reader.parse(text).number();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 0.0);
    EXPECT_EQ(std::signbit(*value), text[0] == '-');
  }
  // Too large is refused, judged by where the first significant digit stands.
  EXPECT_EQ(reader.parse("0.001e310").number(), 1e307);
  EXPECT_THROW(reader.parse("0.01e311"), JsonParseError);
}

TEST(JsonNumbers, WholeNumbersWithAFractionCountOnlyWhenExact) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> asInt64;
  };
  const Row rows[] = {
      {"9007199254740991.0", 9007199254740991LL},  // 2^53 - 1: exact
      {"-9007199254740991.0", -9007199254740991LL},
      {"9007199254740992.0", std::nullopt},  // 2^53: may stand for 2^53 + 1
      {"9007199254740993.0", std::nullopt},  // reads as 2^53
      {"-9007199254740993.0", std::nullopt},
      {"9.007199254740993e15", std::nullopt},
      {"1e16", std::nullopt},
      {"-0.0", 0},
  };
  JsonReader reader;
  for (const Row& row : rows) {
    const auto value = reader.parse(row.text);
    EXPECT_EQ(value.int64(), row.asInt64) << row.text;
    const std::optional<std::uint64_t> unsignedValue =
        row.asInt64 && *row.asInt64 >= 0 ? std::optional<std::uint64_t>(*row.asInt64)
                                         : std::nullopt;
    EXPECT_EQ(value.uint64(), unsignedValue) << row.text;
  }
}

TEST(JsonDepth, TheLimitCountsEveryLevelOfValues) {
  // As the parser counts: the text's value is at depth 1, what an array or
  // object holds one deeper; an empty array or object is a level of its own.
  struct Row {
    std::string text;
    bool accepted;
  };
  const Row rows[] = {
      {"1", true},
      {"[[[]]]", true},
      {"[[1]]", true},
      {"[[\"x\"]]", true},
      {"[{\"a\":[]}]", true},
      {"{\"a\":{\"b\":null}}", true},
      {"[[1],[2],[[]]]", true},
      {"[[[1]]]", false},
      {"[[[\"x\"]]]", false},
      {"[[[[]]]]", false},
      {"[[{\"a\":1}]]", false},
      {"{\"a\":{\"b\":{\"c\":null}}}", false},
      {"[1,[2,[3]]]", false},
      {"[[1],[2],[[3]]]", false},
  };
  JsonReader reader(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.accepted) {
      EXPECT_NO_THROW(reader.parse(row.text));
    } else {
      EXPECT_THROW(reader.parse(row.text), JsonParseError);
    }
  }
  // The reader keeps working at its limit after a refusal.
  EXPECT_EQ(reader.parse("[[7]]").array()->size(), 1u);
}

TEST(JsonUtf8, WellFormedTextOnly) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ASCII, longer than one word", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
      {"\xF4\x90\x80\x80", false},              // above it
      {"\xC0\xAF", false},                      // overlong
      {"\xE0\x9F\xBF", false},                  // overlong
      {"\xED\xA0\x80", false},                  // an encoded surrogate
      {"\x80", false},                          // a lone continuation
      {"0123456789abcdef\xE2\x82", false},      // cut at the end
      {"0123456789abcdef\xF0\x9F\x98", false},  // cut at the end
      {std::string("a\0b", 3), true},
  };
  for (const Row& row : rows) EXPECT_EQ(isValidUtf8(row.text), row.valid) << row.text;
}

TEST(JsonText, EveryLengthIsReadWhole) {
  // The reader copies short texts in blocks: each length up to past the
  // largest so copied must come through byte for byte, with nothing after it,
  // whatever the text before it left in the reader's copy.
  JsonReader reader;
  EXPECT_EQ(reader.parse("7").int64(), 7);
  for (std::size_t length = 2; length <= 300; ++length) {
    std::string text;
    for (const char first : {'a', 'A'}) {
      std::string body;
      for (std::size_t i = 0; i + 2 < length; ++i) body += static_cast<char>(first + i % 26);
      text = "\"" + body + "\"";
      ASSERT_EQ(reader.parse(text).string(), body) << length;
    }
    // The same without its closing quote, which the last text left behind.
    ASSERT_THROW(reader.parse(text.substr(0, length - 1)), JsonParseError) << length;
  }
}

bool sameValue(JsonValue a, JsonValue b) {
  if (a.type() != b.type()) return false;
  if (auto object = a.object()) {
    const auto other = *b.object();
    if (object->size() != other.size()) return false;
    auto it = other.begin();
    for (const JsonMember member : *object) {
      if (member.key != (*it).key || !sameValue(member.value, (*it).value)) return false;
      ++it;
    }
    return true;
  }
  if (auto array = a.array()) {
    const auto other = *b.array();
    if (array->size() != other.size()) return false;
    auto it = other.begin();
    for (const JsonValue element : *array) {
      if (!sameValue(element, *it)) return false;
      ++it;
    }
    return true;
  }
  return a.boolean() == b.boolean() && a.number() == b.number() && a.string() == b.string();
}

TEST(JsonText, ReadInPlaceWhateverFollowsTheText) {
  // A text with room after it is read where it lies; what the room holds
  // must never change the outcome: each row is read once copied and once in
  // place before bytes that would complete or extend it.
  struct Row {
    std::string text;
    char after;  // fills the room after the text
  };
  const Row rows[] = {
      {"\"abc", '"'},                         // a string closed only by what follows
      {"tru", 'e'},                           // an atom completed by what follows
      {"123", '4'},                           // a number that would grow
      {"-1.5e", '7'},                         // an exponent without digits
      {"[1,2", ']'},                          // an array closed only by what follows
      {"{\"a\":1}", ','},                     // valid, with trailing content after it
      {"\"\\u00e9\"", '\\'},                  // an escape at the end
      {std::string(100, ' ') + "null", 'x'},  // an atom after a block of spaces
  };
  JsonReader copied;
  JsonReader inPlace;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string buffer = row.text + std::string(JsonReader::kPadding, row.after);
    const std::string_view text(buffer.data(), row.text.size());
    std::optional<JsonValue> fromCopy;
    std::optional<JsonValue> fromPlace;
    try {
      fromCopy = copied.parse(row.text);
    } catch (const JsonParseError&) {
    }
    try {
      fromPlace = inPlace.parse(text, JsonReader::kPadding);
    } catch (const JsonParseError&) {
    }
    ASSERT_EQ(fromPlace.has_value(), fromCopy.has_value());
    if (fromCopy) {
      EXPECT_TRUE(sameValue(*fromPlace, *fromCopy));
    }
    EXPECT_EQ(buffer.substr(row.text.size()), std::string(JsonReader::kPadding, row.after));
  }
}

TEST(JsonText, ALargeTextsBuffersAreGivenBack) {
  JsonReader reader;
  const std::string large = "\"" + std::string(4 * 1024 * 1024, 'p') + "\"";
  ASSERT_EQ(reader.parse(large).string()->size(), large.size() - 2);
  EXPECT_GE(reader.capacity(), large.size());
  reader.shrink();
  EXPECT_EQ(reader.capacity(), 0u);
  // A reader of small texts keeps its buffers; the next small text after a
  // large one starts afresh too.
  EXPECT_EQ(reader.parse("[1]").array()->size(), 1u);
  const std::size_t small = reader.capacity();
  EXPECT_GT(small, 0u);
  reader.shrink();
  EXPECT_EQ(reader.capacity(), small);
  ASSERT_EQ(reader.parse(large).string()->size(), large.size() - 2);
  EXPECT_EQ(reader.parse("[1]").array()->size(), 1u);
  EXPECT_EQ(reader.capacity(), small);
}

TEST(JsonText, WhitespaceMayStandBetweenAnyTokens) {
  const std::string compact = R"({"a":[1,{"b":null},"c d",true,{},[]],"e":{"f":-2.5e1}})";
  JsonReader compactReader;
  const JsonValue expected = compactReader.parse(compact);
  // The same text with each kind of whitespace, and runs of it, between its
  // tokens; strings keep theirs.
  const char* kGaps[] = {" ", "\t", "\n", "\r", " \r\n\t "};
  std::string spaced = kGaps[4];
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    spaced += c;
    if (c == '"') inString = !inString;
    const bool tokenEnds = !inString && (std::strchr("{}[],:\"", c) != nullptr ||
                                         std::strchr("{}[],:", compact[i + 1]) != nullptr);
    if (tokenEnds) spaced += kGaps[i % 5];
  }
  JsonReader reader;
  EXPECT_TRUE(sameValue(reader.parse(spaced), expected)) << spaced;
  // Whitespace is no token: a text of only that, or a gap where a value
  // must be, is refused.
  for (const char* text : {" ", "[1, ]", "{\"a\": }", "{\"a\" }", "[1 2]", "{ , }"}) {
    EXPECT_THROW(reader.parse(text), JsonParseError) << text;
  }
}

TEST(JsonValueDefault, AnEmptyValueIsNullAndHasNoOtherForm) {
  const JsonValue empty;
  EXPECT_EQ(empty.type(), JsonType::null);
  EXPECT_TRUE(empty.isNull());
  EXPECT_FALSE(empty.boolean());
  EXPECT_FALSE(empty.int64());
  EXPECT_FALSE(empty.uint64());
  EXPECT_FALSE(empty.number());
  EXPECT_FALSE(empty.string());
  EXPECT_FALSE(empty.object());
  EXPECT_FALSE(empty.array());
}

}  // namespace
}  // namespace kiv::json
