#include "platform/json/JsonReader.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace kiv::json {
namespace {

namespace dom = simdjson::dom;

// The handles hold simdjson's document positions, which are two words that
// are trivially copyable (a document and an index into its tape).
template <class T>
T from(const detail::JsonHandle& handle) {
  static_assert(sizeof(T) == sizeof(detail::JsonHandle));
  return std::bit_cast<T>(handle);
}

template <class T>
detail::JsonHandle to(const T& value) {
  static_assert(sizeof(T) == sizeof(detail::JsonHandle));
  return std::bit_cast<detail::JsonHandle>(value);
}

// The value a default-constructed JsonValue stands for: JSON null, in a
// document of its own that lives as long as the program.
dom::element nullElement() {
  static const dom::element value = [] {
    static dom::parser parser;
    return parser.parse(std::string_view("null")).value();
  }();
  return value;
}

dom::element element(const JsonValue& value) {
  // The first word is the document; it is never null in a parsed value.
  if (value.handle().words[0] == 0) [[unlikely]]
    return nullElement();
  return from<dom::element>(value.handle());
}

// 2^53: from here on a double stands for several integers of the text (both
// 9007199254740992.0 and 9007199254740993.0 read as this value).
constexpr double kExactLimit = 9007199254740992.0;

std::optional<double> wholeDouble(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  if (!(std::fabs(value) < kExactLimit)) return std::nullopt;
  return value;
}

// True when the parsed document nests arrays and objects more than `maxDepth`
// deep. Walks the tape, whose containers open and close in document order.
bool deeperThan(const dom::document& document, std::size_t maxDepth) {
  const std::uint64_t* tape = document.tape.get();
  const std::size_t end = tape[0] & 0xFFFFFFFFFFFFFFull;  // the root's closing index
  std::size_t depth = 0;
  for (std::size_t i = 1; i < end; ++i) {
    switch (static_cast<char>(tape[i] >> 56)) {
      case '[':
      case '{':
        if (++depth > maxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case 'l':
      case 'u':
      case 'd':
        ++i;  // the number's second word
        break;
      default:
        break;
    }
  }
  return false;
}

// True when two of the names are equal; sorts them.
bool hasDuplicates(std::vector<std::string_view>& keys) {
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

// ---- JsonValue ------------------------------------------------------------

JsonType JsonValue::type() const {
  using dom::element_type;
  switch (element(*this).type()) {
    case element_type::ARRAY:
      return JsonType::array;
    case element_type::OBJECT:
      return JsonType::object;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return JsonType::number;
    case element_type::STRING:
      return JsonType::string;
    case element_type::BOOL:
      return JsonType::boolean;
    case element_type::NULL_VALUE:
      return JsonType::null;
  }
  return JsonType::null;
}

bool JsonValue::isNull() const {
  return element(*this).is_null();
}

bool JsonValue::readBoolean(bool& out) const {
  return !element(*this).get_bool().get(out);
}

bool JsonValue::readInt64(std::int64_t& out) const {
  using dom::element_type;
  const dom::element e = element(*this);
  switch (e.type()) {
    case element_type::INT64:
      out = e.get_int64().value_unsafe();
      return true;
    case element_type::DOUBLE:
      if (auto whole = wholeDouble(e.get_double().value_unsafe())) {
        out = static_cast<std::int64_t>(*whole);
        return true;
      }
      return false;
    default:
      return false;  // UINT64 is above the signed range
  }
}

bool JsonValue::readUint64(std::uint64_t& out) const {
  using dom::element_type;
  const dom::element e = element(*this);
  switch (e.type()) {
    case element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      return true;
    case element_type::INT64: {
      const std::int64_t value = e.get_int64().value_unsafe();
      if (value < 0) return false;
      out = static_cast<std::uint64_t>(value);
      return true;
    }
    case element_type::DOUBLE:
      if (auto whole = wholeDouble(e.get_double().value_unsafe()); whole && *whole >= 0) {
        out = static_cast<std::uint64_t>(*whole);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool JsonValue::readNumber(double& out) const {
  using dom::element_type;
  const dom::element e = element(*this);
  switch (e.type()) {
    case element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    case element_type::INT64:
      out = static_cast<double>(e.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = static_cast<double>(e.get_uint64().value_unsafe());
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> JsonValue::string() const {
  std::string_view value;
  if (element(*this).get_string().get(value)) return std::nullopt;
  return value;
}

std::optional<JsonObject> JsonValue::object() const {
  dom::object value;
  if (element(*this).get_object().get(value)) return std::nullopt;
  return JsonObject(to(value));
}

std::optional<JsonArray> JsonValue::array() const {
  dom::array value;
  if (element(*this).get_array().get(value)) return std::nullopt;
  return JsonArray(to(value));
}

// ---- JsonObject -----------------------------------------------------------

JsonMember JsonObject::Iterator::operator*() const {
  const auto it = from<dom::object::iterator>(handle_);
  return {it.key(), JsonValue(to(it.value()))};
}

JsonObject::Iterator& JsonObject::Iterator::operator++() {
  auto it = from<dom::object::iterator>(handle_);
  ++it;
  handle_ = to(it);
  return *this;
}

bool JsonObject::Iterator::operator==(const Iterator& other) const {
  return !(from<dom::object::iterator>(handle_) != from<dom::object::iterator>(other.handle_));
}

JsonObject::Iterator JsonObject::begin() const {
  return Iterator(to(from<dom::object>(handle_).begin()));
}

JsonObject::Iterator JsonObject::end() const {
  return Iterator(to(from<dom::object>(handle_).end()));
}

std::size_t JsonObject::size() const {
  return from<dom::object>(handle_).size();
}

std::optional<JsonValue> JsonObject::find(std::string_view key) const {
  for (auto member : from<dom::object>(handle_)) {
    if (member.key == key) return JsonValue(to(member.value));
  }
  return std::nullopt;
}

bool JsonObject::hasDuplicateKeys() const {
  const dom::object object = from<dom::object>(handle_);
  const std::size_t count = object.size();
  if (count < 2) return false;
  constexpr std::size_t kSmall = 16;
  if (count <= kSmall) {
    std::string_view keys[kSmall];
    std::size_t n = 0;
    for (auto member : object) {
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == member.key) return true;
      }
      keys[n++] = member.key;
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (auto member : object) keys.push_back(member.key);
  return hasDuplicates(keys);
}

// ---- JsonMembers ----------------------------------------------------------

bool JsonMembers::read(JsonValue value) {
  count_ = 0;
  duplicate_ = false;
  many_.reset();
  dom::object object;
  if (element(value).get_object().get(object)) return false;
  // simdjson's count saturates for huge objects: take the inline path only
  // when the count is known to fit; otherwise count the members exactly.
  if (object.size() <= kInlineMembers) {
    std::size_t count = 0;
    bool duplicate = false;
    for (auto member : object) {
      for (std::size_t i = 0; i < count; ++i)
        duplicate |= sameName(few_.entries[i].key, member.key);
      few_.entries[count++] =
          Entry{member.key, JsonValue(to(member.value)), member.value.is_null()};
    }
    count_ = count;
    duplicate_ = duplicate;
    return true;
  }
  std::size_t count = 0;
  for (auto it = object.begin(); it != object.end(); ++it) ++count;
  many_ = std::make_unique<Entry[]>(count);
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (auto member : object) {
    many_[count_++] = Entry{member.key, JsonValue(to(member.value)), member.value.is_null()};
    keys.push_back(member.key);
  }
  duplicate_ = hasDuplicates(keys);
  return true;
}

// ---- JsonArray ------------------------------------------------------------

JsonValue JsonArray::Iterator::operator*() const {
  return JsonValue(to(*from<dom::array::iterator>(handle_)));
}

JsonArray::Iterator& JsonArray::Iterator::operator++() {
  auto it = from<dom::array::iterator>(handle_);
  ++it;
  handle_ = to(it);
  return *this;
}

bool JsonArray::Iterator::operator==(const Iterator& other) const {
  return !(from<dom::array::iterator>(handle_) != from<dom::array::iterator>(other.handle_));
}

JsonArray::Iterator JsonArray::begin() const {
  return Iterator(to(from<dom::array>(handle_).begin()));
}

JsonArray::Iterator JsonArray::end() const {
  return Iterator(to(from<dom::array>(handle_).end()));
}

std::size_t JsonArray::size() const {
  return from<dom::array>(handle_).size();
}

// ---- JsonReader -----------------------------------------------------------

struct JsonReader::Parser {
  explicit Parser(std::size_t maxBytes) : parser(maxBytes) {}
  dom::parser parser;
};

JsonReader::JsonReader(std::size_t maxDepth, std::size_t maxBytes)
    : parser_(std::make_unique<Parser>(maxBytes)), maxDepth_(maxDepth), maxBytes_(maxBytes) {}

JsonReader::~JsonReader() = default;

JsonValue JsonReader::parse(std::string_view text) {
  if (text.empty()) throw JsonParseError("empty JSON text");
  if (text.size() > maxBytes_) throw JsonParseError("JSON text is too long");
  // The parser's buffers take about 15 bytes per byte of capacity and only
  // grow. After one large text, start afresh at the next small one instead of
  // holding that memory for the reader's lifetime.
  constexpr std::size_t kBaseCapacity = 64 * 1024;
  constexpr std::size_t kShrinkAbove = 1024 * 1024;
  if (parser_->parser.capacity() > kShrinkAbove && text.size() < kShrinkAbove / 4) {
    parser_ = std::make_unique<Parser>(maxBytes_);
  }
  dom::parser& parser = parser_->parser;
  if (parser.capacity() < text.size() || parser.max_depth() != maxDepth_) {
    const std::size_t capacity = std::max({text.size(), parser.capacity(), kBaseCapacity});
    if (parser.allocate(capacity, maxDepth_) != simdjson::SUCCESS) {
      throw JsonParseError("out of memory for JSON text");
    }
  }
  dom::element root;
  auto error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::DEPTH_ERROR) {
    // The parser counts only containers that hold something, and refuses one
    // at its depth limit even when it holds only scalars. Only then, look again
    // one level deeper and count every container, as maxDepth promises.
    if (parser.allocate(parser.capacity(), maxDepth_ + 1) != simdjson::SUCCESS) {
      throw JsonParseError("out of memory for JSON text");
    }
    error = parser.parse(text.data(), text.size()).get(root);
    if (error == simdjson::SUCCESS && deeperThan(parser.doc, maxDepth_)) {
      error = simdjson::DEPTH_ERROR;
    }
  }
  if (error != simdjson::SUCCESS) throw JsonParseError(simdjson::error_message(error));
  return JsonValue(to(root));
}

}  // namespace kiv::json
