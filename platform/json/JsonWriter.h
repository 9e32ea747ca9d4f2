#pragma once

// A small JSON writer that appends compact JSON straight to a caller's
// std::string, so a frame can be encoded in place after a length prefix the
// caller has already reserved.
//
//   std::string out(4, '\0');          // room for a length prefix
//   JsonWriter w(out);
//   w.beginObject();
//   w.key("ping"); w.beginObject(); w.key("_0"); w.uint64(42); w.endObject();
//   w.endObject();                     // out == "\0\0\0\0{\"ping\":{\"_0\":42}}"
//
// The writer adds commas and colons itself; the caller supplies a well-formed
// sequence of calls (one value after each key, balanced begin/end).
// - Strings escape only what JSON requires: '"', '\\' and the control
//   characters below U+0020 ("/" and non-ASCII characters stay as they are).
//   Invalid UTF-8 in a string is written as U+FFFD so the output is always
//   valid UTF-8.
// - Integers are written exactly; doubles in the shortest form that reads back
//   as the same value, independent of the locale. Whole doubles of 2^63 and
//   more in magnitude are written in exponent form ("9.223372036854776e+18"),
//   never as integer literals beyond the 64-bit range; -0.0 is written "-0.0",
//   keeping its sign (0.0 is written "0"). A double that is not finite
//   has no JSON form: number() throws JsonWriteError and the buffer holds a
//   partial document, which the caller discards.
//
// Not thread-safe; one writer per document. The buffer must outlive the writer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::json {

struct JsonWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next object member.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void int64(std::int64_t value);
  void uint64(std::uint64_t value);
  // Throws JsonWriteError when the value is not finite.
  void number(double value);
  void string(std::string_view value);
  // A JSON string holding the standard base64 of `bytes`, encoded in place.
  void base64(std::span<const std::uint8_t> bytes);

  std::string& buffer() { return out_; }

 private:
  void separate();

  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// Appends `value` as a quoted, escaped JSON string (used by JsonWriter).
void appendJsonString(std::string& out, std::string_view value);

}  // namespace kiv::json
