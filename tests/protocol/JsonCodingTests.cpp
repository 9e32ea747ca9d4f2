// The shared JSON facility (writer, reader, base64) and the scalar forms of
// the wire coding: what is written, and what reading refuses.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/json/Base64.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {
namespace {

using json::JsonReader;
using json::JsonWriter;

// The temporary writer appends to the local string it is given, so the result is the whole JSON
// token, including the surrounding quotes that the expected values spell out.
std::string writeString(std::string_view value) {
  std::string out;
  JsonWriter(out).string(value);
  return out;
}

// Takes a double, so a call with an integer such as 1920 still goes through number() and not
// through the integer writers.
std::string writeNumber(double value) {
  std::string out;
  JsonWriter(out).number(value);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Row {
    const char* what;
    std::string input;
    std::string expected;
  };
  // The controls row passes a length of 3, because a string built from the bare literal would stop
  // at its NUL. For malformed input the rows expect one U+FFFD (EF BF BD in UTF-8) per bad byte,
  // not per sequence: the cut E2 80 gives two and the encoded surrogate ED A0 80 gives three.
  const Row rows[] = {
      {"slash stays", "a/b", "\"a/b\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls as \\u", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"non-ASCII stays", "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80\""},
      {"invalid byte becomes U+FFFD", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xE2\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) EXPECT_EQ(writeString(row.input), row.expected) << row.what;
}

TEST(JsonWriter, NestsWithCommasAndAppendsAfterExistingBytes) {
  // The text already present must survive, which shows that the writer appends to its target and
  // does not clear it.
  std::string out = "LEN:";
  JsonWriter w(out);
  w.beginObject();
  w.key("a");
  // No call here asks for a comma. The writer has to place them itself, between elements but not
  // before the first one, and has to resume the outer array's commas after the nested empty object
  // and array are closed.
  w.beginArray();
  w.int64(-1);
  w.uint64(std::numeric_limits<std::uint64_t>::max());
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.boolean(true);
  w.endArray();
  w.key("b");
  w.string("x");
  w.key("c");
  // Four bytes leave one over after the first group of three: "foo" gives Zm9v, and the lone 'b'
  // gives Yg with two pad characters.
  w.base64(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'});
  w.endObject();
  EXPECT_EQ(out,
            "LEN:{\"a\":[-1,18446744073709551615,{},[],null,true],\"b\":\"x\",\"c\":\"Zm9vYg==\"}");
}

TEST(JsonWriter, WritesIntegersExactly) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  w.int64(std::numeric_limits<std::int64_t>::min());
  w.int64(std::numeric_limits<std::int64_t>::max());
  w.uint64(9007199254740993ull);  // 2^53 + 1: not representable as a double
  w.endArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,9007199254740993]");
}

TEST(JsonWriter, WritesDoublesInShortestRoundTripForm) {
  EXPECT_EQ(writeNumber(0.1), "0.1");
  EXPECT_EQ(writeNumber(1920), "1920");
  EXPECT_EQ(writeNumber(-0.5), "-0.5");
  JsonReader reader;
  // The values cover the edges of the type: 5e-324 is the smallest positive double and
  // 1.7976931348623157e308 the largest finite one. 0.30000000000000004 needs all 17 digits, since
  // a shorter form would read back as a neighbouring double.
  const double values[] = {0.1,     1.0 / 3.0,           1e21,  5e-324, 1.7976931348623157e308,
                           -2.5e-7, 0.30000000000000004, 1e-300};
  for (double value : values) {
    const std::string text = writeNumber(value);
    // A decimal comma, as some locales use, would end the number early in JSON, so the text must
    // not contain one.
    EXPECT_EQ(text.find(','), std::string::npos) << text;
    // The comparison is exact on purpose. Round trip means that the same double comes back, not
    // one that is merely close.
    EXPECT_EQ(reader.parse(text).number(), value) << text;
  }
}

TEST(JsonWriter, RefusesNumbersThatAreNotFinite) {
  // JSON has no spelling for NaN or the infinities, so the writer has to throw; writing a word
  // such as "nan" would produce text that no JSON reader accepts.
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_THROW(JsonWriter(out).number(value), json::JsonWriteError);
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  // The prefixes of "foobar" go through each remainder of the length modulo three, and so through
  // two, one and no pad characters. The last row reaches the final two letters of the alphabet: FB
  // FF splits into 62, 63 and 60, which are '+', '/' and '8'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    std::string out;
    json::appendBase64(out, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    EXPECT_EQ(out, encoded);
    const auto decoded = json::base64Decode(encoded);
    // Stops the test here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed makes each run use the same bytes, so a failure at some length can be repeated.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 300; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string text;
    json::appendBase64(text, bytes);
    // Ties the length formula to the encoder's real output. With padding, each started group of
    // three bytes takes four characters, so 4 bytes give 8 and 299 bytes give 400.
    ASSERT_EQ(text.size(), json::base64EncodedLength(length));
    // Compares an optional with a vector, so a refused decode counts as a mismatch too, even for
    // length 0.
    EXPECT_EQ(json::base64Decode(text), bytes) << length;
  }
}

TEST(Base64, DecodingIsStrict) {
  // The rows with unused bits keep the encoding unique. In "Zh==" the 'h' is 100001, of which only
  // the top two bits belong to the byte; ignoring the other four would decode it to "f", the same
  // as "Zg==".
  const char* rejected[] = {
      "Zg",           // missing padding
      "Zg=",          // length not a multiple of four
      "Zh==",         // unused bits not zero
      "Zm9=",         // unused bits not zero
      "Zg==Zg==",     // padding in the middle
      "Z===",         // three pad characters
      "====",         // nothing but padding
      "Zm 9v",        // white space
      "Zm9v\n",       // line break
      "Zm-_",         // base64url alphabet
      "Zm9\xC3\xA9",  // non-ASCII
      "=Zm9",         // padding first
  };
  for (const char* text : rejected) EXPECT_FALSE(json::base64Decode(text)) << text;
}

TEST(JsonReader, RefusesMalformedAndHostileText) {
  struct Row {
    const char* what;
    std::string text;
  };
  // The two NUL rows give their length explicitly, or the text would end at the NUL and the row
  // would test something else. The integer row is 2^64, one above the largest unsigned 64-bit
  // value: it is well-formed JSON, yet parsing refuses it. The 65 brackets are judged by the
  // default depth limit, as the reader is built without arguments.
  const Row rows[] = {
      {"empty", ""},
      {"not JSON", "ping"},
      {"trailing content", "{} {}"},
      {"trailing garbage", "{\"a\":1}x"},
      {"invalid UTF-8", "\"\xC3\x28\""},
      {"lone high surrogate", "\"\\ud800\""},
      {"lone low surrogate", "\"\\udc00\""},
      {"unescaped control character", "\"a\x01z\""},
      {"unescaped newline", "\"a\nz\""},
      {"integer above 64 bits", "18446744073709551616"},
      {"leading zero", "01"},
      {"number too large for a double", "1e400"},
      {"sign alone", "-"},
      {"fraction without digits", "1."},
      {"exponent without digits", "1e+"},
      {"trailing comma", "[1,]"},
      {"member without value", "{\"a\"}"},
      {"cut literal", "tru"},
      {"NUL after the value", std::string("1\0", 2)},
      {"NUL in a string", std::string("\"a\0\"", 4)},
      {"unknown escape", "\"\\x\""},
      {"too deep", std::string(65, '[') + std::string(65, ']')},
      {"unterminated", "{\"a\":"},
  };
  // One reader takes all rows, so each parse after the first starts from the state that a failed
  // parse left behind.
  JsonReader reader;
  for (const Row& row : rows)
    EXPECT_THROW(reader.parse(row.text), json::JsonParseError) << row.what;
}

TEST(JsonReader, AcceptsNestingUpToTheLimitAndIsReusable) {
  // The limit is inclusive: with 8, eight open brackets pass and nine throw.
  JsonReader reader(8);
  EXPECT_NO_THROW(reader.parse(std::string(8, '[') + std::string(8, ']')));
  EXPECT_THROW(reader.parse(std::string(9, '[') + std::string(9, ']')), json::JsonParseError);
  // A larger text after a smaller one, and a valid pair after a surrogate pair.
  std::string big = "[" + std::string(100000, ' ') + "\"\\ud83d\\ude00\"]";
  const auto value = reader.parse(big).array();
  ASSERT_TRUE(value);
  // The two escapes join into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
  // the four bytes F0 9F 98 80 in UTF-8. Passing them on as two encoded surrogates would be
  // invalid UTF-8.
  EXPECT_EQ((*value->begin()).string(), "\xF0\x9F\x98\x80");
}

TEST(JsonReader, KeepsItsLimitsAfterGivingBackALargeBuffer) {
  JsonReader reader(8);
  // The string of 2 MiB forces a large input first. The small parse and the nine brackets that
  // follow use the same reader, so they show that it still works and that its depth limit is still
  // 8.
  const std::string large = "[\"" + std::string(2 * 1024 * 1024, 'x') + "\"]";
  EXPECT_EQ((*reader.parse(large).array()->begin()).string()->size(), 2u * 1024 * 1024);
  EXPECT_EQ(reader.parse("[1]").array()->size(), 1u);
  EXPECT_THROW(reader.parse(std::string(9, '[') + std::string(9, ']')), json::JsonParseError);
  // Nesting is only one deep here, so the refusal comes from the second argument. The whole text
  // is 20 bytes, over 16, although the string inside has exactly 16 characters.
  EXPECT_THROW(JsonReader(8, 16).parse("[\"0123456789abcdef\"]"), json::JsonParseError);
}

TEST(JsonReader, FindsDuplicateKeysInSmallAndLargeObjects) {
  JsonReader reader;
  // Parsing accepts an object with repeated keys and leaves it to the caller to ask. The decoding
  // layer is what turns a duplicate into an error, as the JsonCoding tests below expect.
  EXPECT_FALSE(reader.parse("{\"a\":1,\"b\":2}").object()->hasDuplicateKeys());
  EXPECT_TRUE(reader.parse("{\"a\":1,\"b\":2,\"a\":3}").object()->hasDuplicateKeys());
  // Escaped and plain spellings of one name are the same name.
  EXPECT_TRUE(reader.parse("{\"a\":1,\"\\u0061\":2}").object()->hasDuplicateKeys());
  std::string large = "{";
  // Each member ends with a comma, so the text needs one more member and a brace to be complete.
  // The callers add either the new name "z" or "k17", which repeats a name from the middle of the
  // 40.
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_FALSE(reader.parse(large + "\"z\":0}").object()->hasDuplicateKeys());
  EXPECT_TRUE(reader.parse(large + "\"k17\":0}").object()->hasDuplicateKeys());
}

TEST(JsonReader, ReadsIntegersExactlyAndInRange) {
  struct Row {
    const char* text;
    // An empty optional means that the number has no exact value in that type. The conversion
    // reports this by its result, while the parse itself succeeds for each row.
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint64_t> asUint64;
  };
  // The value decides, not the spelling: 2.0 and 1e2 are whole and so read as integers, while 1.5
  // does not. 9007199254740993 is 2^53 + 1 and would come out as ...992 if it passed through a
  // double. Text and Booleans are not converted.
  const Row rows[] = {
      {"0", 0, 0u},
      {"-0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807ULL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"18446744073709551615", std::nullopt, 18446744073709551615ULL},
      {"9007199254740993", 9007199254740993LL, 9007199254740993ULL},
      {"1.5", std::nullopt, std::nullopt},
      {"2.0", 2, 2u},
      {"1e2", 100, 100u},
      {"1e300", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  JsonReader reader;
  for (const Row& row : rows) {
    const auto value = reader.parse(row.text);
    EXPECT_EQ(value.int64(), row.asInt64) << row.text;
    EXPECT_EQ(value.uint64(), row.asUint64) << row.text;
  }
}

TEST(Uuid, WritesUpperCaseAndReadsEitherCaseStrictly) {
  const auto upper = Uuid::parse("6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4B");
  const auto lower = Uuid::parse("6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b");
  ASSERT_TRUE(upper);
  // Compares the two optionals. As upper is known to hold a value, equality means that lower
  // parsed too, and to the same bytes.
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(lower->toString(), "6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4B");
  // Several rows keep the length at 36 so that a length check alone cannot refuse them. The row
  // without its first hyphen has an extra 0 at the end for that reason, and the misplaced hyphen
  // only moves by one.
  const char* rejected[] = {
      "",
      "6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4",    // 35 characters
      "6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4B0",  // 37 characters
      "6F1C2A9E0B3D-4E5F-8A7B-9C0D1E2F3A4B0",   // hyphen missing
      "6F1C2A9-E0B3D-4E5F-8A7B-9C0D1E2F3A4B",   // hyphen misplaced
      "6F1C2A9G-0B3D-4E5F-8A7B-9C0D1E2F3A4B",   // not hexadecimal
      "{6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4}",  // braces
      "6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4+",
  };
  for (const char* text : rejected) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, EveryByteInEveryDigitPlaceIsJudgedAlone) {
  const std::string base = "00000000-0000-0000-0000-000000000000";
  // Tries 32 digit places with 256 byte values each, 8192 texts in all. Since the other digits
  // stay 0, a wrong verdict can only come from the one byte that was changed.
  for (std::size_t at = 0; at < base.size(); ++at) {
    if (base[at] == '-') continue;
    // An int from 0 to 255 stays within the range that isxdigit and toupper accept; a negative
    // char would not.
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[at] = static_cast<char>(byte);
      const bool isHex = std::isxdigit(byte) != 0;
      const auto value = Uuid::parse(text);
      ASSERT_EQ(value.has_value(), isHex) << "byte " << byte << " at " << at;
      if (isHex) {
        std::string upper = text;
        // Only this digit can differ from the base text, so raising its case gives the full
        // expected output. Decimal digits are unchanged by toupper.
        upper[at] = static_cast<char>(std::toupper(byte));
        EXPECT_EQ(value->toString(), upper);
      }
    }
  }
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct) {
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, and the next line checks that the top two bits of
  // byte 8 are 10, the standard variant. Byte 8 therefore lies between 0x80 and 0xBF.
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
  EXPECT_EQ(Uuid::parse(a.toString()), a);
}

// Every malformed value fails as invalidMessage, whatever its depth.
TEST(JsonCoding, DecodeFailuresAreInvalidMessage) {
  struct Row {
    const char* what;
    std::string text;
  };
  // A valid member shared by most rows, so that each of them fails for the one fault it names and
  // not for a bad identifier.
  const std::string id = "\"streamID\":\"6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4B\"";
  // Unknown members enough that the names are checked all at once.
  std::string many;
  // Each member starts with a comma, so the block can follow another member directly. It runs from
  // u0 to u19, which lets a later "u3" serve as the duplicate.
  for (int i = 0; i < 20; ++i) many += ",\"u" + std::to_string(i) + "\":" + std::to_string(i);
  const Row rows[] = {
      {"not an object", "[]"},
      {"null record", "null"},
      {"missing required", "{" + id + "}"},
      {"required null", "{" + id + ",\"sequence\":null}"},
      {"wrong type", "{" + id + ",\"sequence\":\"1\"}"},
      {"negative unsigned", "{" + id + ",\"sequence\":-1}"},
      {"fraction for integer", "{" + id + ",\"sequence\":1.5}"},
      {"2^64", "{" + id + ",\"sequence\":18446744073709551616}"},
      {"Boolean for integer", "{" + id + ",\"sequence\":true}"},
      {"bad UUID", "{\"streamID\":\"6F1C2A9E-0B3D-4E5F-8A7B\",\"sequence\":1}"},
      {"UUID as number", "{\"streamID\":1,\"sequence\":1}"},
      {"duplicate key", "{" + id + ",\"sequence\":1,\"sequence\":2}"},
      {"duplicate unknown key", "{" + id + ",\"sequence\":1,\"x\":1,\"x\":1}"},
      {"duplicate key among many", "{" + id + ",\"sequence\":1" + many + ",\"sequence\":2}"},
      {"duplicate unknown key among many", "{" + id + ",\"sequence\":1" + many + ",\"u3\":3}"},
      {"bad UTF-8", "{" + id + ",\"sequence\":1,\"x\":\"\xFF\"}"},
      {"deep nesting",
       "{" + id + ",\"sequence\":1,\"x\":" + std::string(100, '[') + std::string(100, ']') + "}"},
      {"trailing content", "{" + id + ",\"sequence\":1} 1"},
  };
  JsonReader reader;
  for (const Row& row : rows) {
    try {
      // Some rows break the JSON itself and others only the record. Both kinds must arrive as
      // KivProtocolException, since an escaping JsonParseError would not match the catch and would
      // fail the test.
      decodeJson<KivFrameReceipt>(reader, row.text);
      ADD_FAILURE() << row.what << " decoded";
    } catch (const KivProtocolException& error) {
      EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << row.what;
      // Compares the characters, not the pointers. The text is the same for each fault.
      EXPECT_STREQ(error.what(), "The peer sent an invalid Pivra message.");
    }
  }
  // Uses the reader that has just been through all the failures, and the same id member, so it
  // also shows that the rows above did not fail because of their shared part. The value is 2^64 -
  // 1, one below the refused row.
  const auto good =
      decodeJson<KivFrameReceipt>(reader, "{" + id + ",\"sequence\":18446744073709551615}");
  EXPECT_EQ(good.sequence, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonCoding, ScalarFormsAreStrict) {
  JsonReader reader;
  // Both parameters are raw JSON, so callers write the quotes themselves. That is what allows a
  // value of the wrong type, such as an array for the bytes, to be put in place.
  auto cursorShape = [&](const std::string& png, const std::string& hotspotX) {
    return decodeJson<KivCursorShape>(
        reader, "{\"id\":1,\"png\":" + png + ",\"hotspotX\":" + hotspotX + ",\"hotspotY\":0}");
  };
  EXPECT_EQ(cursorShape("\"iVBO\"", "1").png, (Bytes{0x89, 0x50, 0x4E}));
  // Empty text is valid base64 for no bytes, so the record is accepted. 0.5 is exact in binary,
  // which makes the plain comparison sound.
  EXPECT_EQ(cursorShape("\"\"", "5e-1").hotspotX, 0.5);
  EXPECT_THROW(cursorShape("\"iVB\"", "0"), KivProtocolException);       // bad base64
  EXPECT_THROW(cursorShape("\"iVBO\"", "\"0\""), KivProtocolException);  // text for a number
  EXPECT_THROW(cursorShape("[]", "0"), KivProtocolException);            // array for bytes
  // A bare number is valid JSON but no record, so the failure comes from the decoding and not from
  // the parser.
  EXPECT_THROW(decodeJson<KivVideoFrame>(reader, "1"), KivProtocolException);
}

}  // namespace
}  // namespace kiv
