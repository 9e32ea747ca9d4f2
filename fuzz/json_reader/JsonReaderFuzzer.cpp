// Reads arbitrary text with the JSON reader and checks the rules the reader adds to simdjson's:
// - a text is refused for depth exactly when its nesting, counted on a reader with room to
//   spare, is beyond the limit (every value a level: the text's value at depth 1, what an
//   array or object holds one deeper);
// - hasDuplicateKeys() is true exactly when two names of one object are equal byte for byte;
// - a container's size() is the number of its members or elements;
// - a whole number is an int64 or uint64 only when it stands for exactly that integer, and
//   isInteger() holds only for numbers given by their digits.
// Each value is then written back with the writer, and the written text must read as the
// same value.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"

namespace {

using kiv::json::JsonArray;
using kiv::json::JsonMember;
using kiv::json::JsonObject;
using kiv::json::JsonType;
using kiv::json::JsonValue;

constexpr std::size_t kDepth = 16;
constexpr std::size_t kRoomyDepth = 256;  // check() recurses once per level

void require(bool condition) {
  if (!condition) std::abort();
}

// Checks one value and everything it holds; returns its nesting, itself included.
// Recursion is bounded by the roomy reader's depth limit.
std::size_t check(JsonValue value, kiv::json::JsonWriter& writer) {
  switch (value.type()) {
    case JsonType::null:
      require(value.isNull() && !value.number() && !value.string());
      writer.null();
      return 1;
    case JsonType::boolean:
      require(value.boolean().has_value() && !value.int64());
      writer.boolean(*value.boolean());
      return 1;
    case JsonType::string:
      require(value.string().has_value() && !value.object());
      writer.string(*value.string());
      return 1;
    case JsonType::number: {
      const double number = *value.number();
      if (const auto whole = value.int64()) {
        require(value.isInteger() ? static_cast<double>(*whole) == number
                                  : number == static_cast<double>(*whole) &&
                                        std::fabs(number) < 9007199254740992.0);
      }
      if (const auto whole = value.uint64()) {
        require(static_cast<double>(*whole) == number);
        require(!value.int64() || *value.int64() == static_cast<std::int64_t>(*whole));
      }
      if (value.isInteger()) {
        require(value.int64() || value.uint64());
        if (const auto whole = value.int64()) {
          writer.int64(*whole);
        } else {
          writer.uint64(*value.uint64());
        }
      } else {
        writer.number(number);
      }
      return 1;
    }
    case JsonType::array: {
      const JsonArray array = *value.array();
      std::size_t count = 0, deepest = 0;
      writer.beginArray();
      for (const JsonValue element : array) {
        deepest = std::max(deepest, check(element, writer));
        ++count;
      }
      writer.endArray();
      require(array.size() == count);
      return deepest + 1;
    }
    case JsonType::object: {
      const JsonObject object = *value.object();
      std::set<std::string_view> names;
      std::size_t count = 0, deepest = 0;
      bool repeated = false;
      writer.beginObject();
      for (const JsonMember member : object) {
        repeated = !names.insert(member.key).second || repeated;
        require(object.find(member.key).has_value());
        writer.key(member.key);
        deepest = std::max(deepest, check(member.value, writer));
        ++count;
      }
      writer.endObject();
      require(object.size() == count && object.hasDuplicateKeys() == repeated);
      return deepest + 1;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::json::JsonReader reader(kDepth);
  static kiv::json::JsonReader roomy(kRoomyDepth);
  static kiv::json::JsonReader again(kRoomyDepth);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool accepted = true;
  try {
    reader.parse(text);
  } catch (const kiv::json::JsonParseError&) {
    accepted = false;
  }
  JsonValue value;
  try {
    value = roomy.parse(text);
  } catch (const kiv::json::JsonParseError&) {
    require(!accepted);  // what the roomy reader refuses is not valid JSON
    return 0;
  }
  std::string written;
  kiv::json::JsonWriter writer(written);
  const std::size_t depth = check(value, writer);
  require(accepted == (depth <= kDepth));
  // The same value, written out, reads back to the very same text.
  std::string rewritten;
  kiv::json::JsonWriter rewriter(rewritten);
  check(again.parse(written), rewriter);
  require(rewritten == written);
  return 0;
}
