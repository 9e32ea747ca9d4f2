/*
 * Appends JSON text straight to one output string, with no tree and no whitespace. Each value call
 * first goes through separate(), which settles the comma from two flags, then writes its own text.
 * Strings and member names share one escaping routine, while base64 text bypasses it. Callers must
 * pair each begin with its end and call key() before each value in an object, as the order of
 * calls isn't checked.
 */
#include "platform/json/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json/Base64.h"
#include "platform/json/Utf8.h"

namespace kiv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 2^63: doubles from here on are beyond the signed 64-bit range.
constexpr double kIntegerLiteralLimit = 9223372036854775808.0;

}  // namespace

// Copies stretches that need no escape in one append: for ab, newline, c it appends ab, then the
// escape, then c. Bytes that aren't valid UTF-8 are replaced one at a time, so the output stays
// valid UTF-8.
void appendJsonString(std::string& out, std::string_view value) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Passing the bytes left keeps a sequence cut off at the end from being read past it; 0
      // drops through to the replacement.
      const std::size_t length = utf8SequenceLength(s + i, n - i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    out.append(value.data() + runStart, i - runStart);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(escape, 6);
        } else {
          out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        }
    }
    ++i;
    runStart = i;
  }
  out.append(value.data() + runStart, n - runStart);
  out.push_back('"');
}

// A value after a key takes no comma, because key() has already written it.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_ = true;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  // The closed container was itself an item of its parent, so the parent isn't empty; this is why
  // no stack of flags is needed.
  first_ = false;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_ = true;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::int64(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't fail.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::uint64(std::uint64_t value) {
  separate();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::number(double value) {
  // Thrown before separate(), leaving the output and flags untouched.
  if (!std::isfinite(value)) throw JsonWriteError("a number that is not finite has no JSON form");
  separate();
  if (value == 0 && std::signbit(value)) {
    out_.append("-0.0");  // "-0" would read back as the integer 0
    return;
  }
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  // Whole numbers beyond the 64-bit range may come out as long integer
  // literals ("9223372036854775808"), which readers refuse: exponent form.
  if (std::fabs(value) >= kIntegerLiteralLimit &&
      std::find_if(digits, result.ptr, [](char c) { return c == '.' || c == 'e'; }) == result.ptr) {
    // 2^63 becomes 9.223372036854776e+18, which reads back as the same double.
    result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  }
  out_.append(digits, result.ptr);
}

void JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
}

void JsonWriter::base64(std::span<const std::uint8_t> bytes) {
  separate();
  // The extra 2 is for the quotes; the base64 alphabet has nothing to escape.
  out_.reserve(out_.size() + base64EncodedLength(bytes.size()) + 2);
  out_.push_back('"');
  appendBase64(out_, bytes);
  out_.push_back('"');
}

}  // namespace kiv::json
