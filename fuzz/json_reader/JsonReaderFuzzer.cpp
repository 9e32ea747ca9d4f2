// Reads arbitrary text with the JSON reader and with simdjson, and requires the two to agree:
// the same texts refused, and for the others the same values (numbers in the same form and to the
// bit, strings byte for byte, members and elements in order). The text's UTF-8 check must agree
// with simdjson's too.
//
// The reader's own rules beyond simdjson's: nesting counts every container, empty or not, up to
// the reader's limit.

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/json/JsonReader.h"
#include "platform/json/Utf8.h"

namespace {

using kiv::json::JsonType;
using kiv::json::JsonValue;
namespace dom = simdjson::dom;

constexpr std::size_t kDepth = 16;

void require(bool condition) {
  if (!condition) std::abort();
}

// The nesting of `element`, counting every container.
std::size_t depthOf(dom::element element) {
  std::size_t deepest = 0;
  if (element.is_array()) {
    for (dom::element child : dom::array(element)) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
  }
  if (element.is_object()) {
    for (dom::key_value_pair member : dom::object(element)) {
      deepest = std::max(deepest, depthOf(member.value));
    }
    return deepest + 1;
  }
  return 0;
}

void compare(JsonValue ours, dom::element theirs) {
  switch (theirs.type()) {
    case dom::element_type::NULL_VALUE:
      require(ours.type() == JsonType::null);
      break;
    case dom::element_type::BOOL:
      require(ours.boolean() == bool(theirs));
      break;
    case dom::element_type::INT64: {
      const auto value = ours.int64();
      require(value && *value == std::int64_t(theirs) && ours.isInteger());
      require(ours.number() == double(std::int64_t(theirs)));
      break;
    }
    case dom::element_type::UINT64: {
      const auto value = ours.uint64();
      require(value && *value == std::uint64_t(theirs) && !ours.int64() && ours.isInteger());
      break;
    }
    case dom::element_type::DOUBLE: {
      const auto value = ours.number();
      const double expected = double(theirs);
      require(value && std::memcmp(&*value, &expected, sizeof expected) == 0 && !ours.isInteger());
      break;
    }
    case dom::element_type::STRING:
      require(ours.string() == std::string_view(theirs));
      break;
    case dom::element_type::ARRAY: {
      const auto array = ours.array();
      require(array.has_value());
      auto it = array->begin();
      std::size_t count = 0;
      for (dom::element element : dom::array(theirs)) {
        require(it != array->end());
        compare(*it, element);
        ++it;
        ++count;
      }
      require(it == array->end() && array->size() == count);
      break;
    }
    case dom::element_type::OBJECT: {
      const auto object = ours.object();
      require(object.has_value());
      auto it = object->begin();
      std::size_t count = 0;
      for (dom::key_value_pair member : dom::object(theirs)) {
        require(it != object->end());
        require((*it).key == member.key);
        compare((*it).value, member.value);
        ++it;
        ++count;
      }
      require(it == object->end() && object->size() == count);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::json::JsonReader reader(kDepth);
  static dom::parser parser;
  static const bool allocated = parser.allocate(1 << 20, 1024) == simdjson::SUCCESS;
  require(allocated);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(kiv::json::isValidUtf8(text) == simdjson::validate_utf8(text.data(), text.size()));
  bool accepted = true;
  JsonValue ours;
  try {
    ours = reader.parse(text);
  } catch (const kiv::json::JsonParseError&) {
    accepted = false;
  }
  dom::element theirs;
  if (size > parser.capacity() || parser.parse(text.data(), text.size()).get(theirs)) {
    require(!accepted);
    return 0;
  }
  if (depthOf(theirs) > kDepth) {
    require(!accepted);
    return 0;
  }
  require(accepted);
  compare(ours, theirs);
  return 0;
}
