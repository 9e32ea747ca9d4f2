#include "platform/json/JsonReader.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

namespace kiv::json {
namespace {

namespace dom = simdjson::dom;

// The handles hold simdjson's positions in a document (elements, objects,
// arrays and their iterators), each a document and an index into its tape.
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

dom::element element(const detail::JsonHandle& handle) {
  return from<dom::element>(handle);
}

JsonType typeOf(const dom::element& value) {
  using dom::element_type;
  switch (value.type()) {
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

JsonValue valueOf(const dom::element& value) {
  return JsonValue(to(value), typeOf(value));
}

// simdjson's count of a container's contents stops at this; larger ones are
// counted one by one.
constexpr std::size_t kSaturatedCount = 0xFFFFFF;

// True when the parsed document nests arrays and objects more than `maxDepth`
// deep, counting every container, empty or not. Walks the tape, whose
// containers open and close in document order (simdjson's documented tape
// format: the type in the top byte, numbers in the word after).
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

// The number of steps from `it` to `end`.
template <class Iterator>
std::size_t countFrom(Iterator it, Iterator end) {
  std::size_t count = 0;
  for (; it != end; ++it) ++count;
  return count;
}

}  // namespace

// ---- JsonValue ------------------------------------------------------------
//
// The inline accessors call these only for a value of the matching type: a
// default value (JSON null) never reaches them.

bool JsonValue::readBoolean(bool& out) const {
  return !element(handle_).get_bool().get(out);
}

bool JsonValue::readInt64(std::int64_t& out) const {
  using dom::element_type;
  const dom::element e = element(handle_);
  switch (e.type()) {
    case element_type::INT64:
      out = e.get_int64().value_unsafe();
      return true;
    case element_type::DOUBLE: {
      const double value = e.get_double().value_unsafe();
      if (!detail::isWholeDouble(value)) return false;
      out = static_cast<std::int64_t>(value);
      return true;
    }
    default:
      return false;  // UINT64 is above the signed range
  }
}

bool JsonValue::readUint64(std::uint64_t& out) const {
  using dom::element_type;
  const dom::element e = element(handle_);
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
    case element_type::DOUBLE: {
      const double value = e.get_double().value_unsafe();
      if (!detail::isWholeDouble(value) || value < 0) return false;
      out = static_cast<std::uint64_t>(value);
      return true;
    }
    default:
      return false;
  }
}

bool JsonValue::isInteger() const {
  if (type_ != JsonType::number) return false;
  const dom::element_type type = element(handle_).type();
  return type == dom::element_type::INT64 || type == dom::element_type::UINT64;
}

bool JsonValue::readNumber(double& out) const {
  // simdjson gives any number as a double: integers are converted.
  return !element(handle_).get_double().get(out);
}

bool JsonValue::readString(std::string_view& out) const {
  return !element(handle_).get_string().get(out);
}

// ---- JsonObject -----------------------------------------------------------

JsonObject::Iterator::Iterator(detail::JsonHandle handle, detail::JsonHandle end)
    : handle_(handle), end_(end) {
  read();
}

void JsonObject::Iterator::read() {
  if (handle_ == end_) return;
  const auto it = from<dom::object::iterator>(handle_);
  member_ = {it.key(), valueOf(it.value())};
}

JsonObject::Iterator& JsonObject::Iterator::operator++() {
  auto it = from<dom::object::iterator>(handle_);
  ++it;
  handle_ = to(it);
  read();
  return *this;
}

JsonObject::Iterator JsonObject::begin() const {
  const auto object = from<dom::object>(handle_);
  return Iterator(to(object.begin()), to(object.end()));
}

JsonObject::Iterator JsonObject::end() const {
  const auto end = to(from<dom::object>(handle_).end());
  return Iterator(end, end);
}

std::size_t JsonObject::size() const {
  const std::size_t count = from<dom::object>(handle_).size();
  if (count < kSaturatedCount) return count;
  return countFrom(begin(), end());
}

std::optional<JsonValue> JsonObject::find(std::string_view key) const {
  for (const JsonMember member : *this) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

bool JsonObject::hasDuplicateKeys() const {
  const std::size_t count = size();
  if (count < 2) return false;
  constexpr std::size_t kComparedPairwise = 16;
  if (count <= kComparedPairwise) {
    std::string_view keys[kComparedPairwise];
    std::size_t seen = 0;
    for (const JsonMember member : *this) {
      for (std::size_t i = 0; i < seen; ++i) {
        if (keys[i] == member.key) return true;
      }
      keys[seen++] = member.key;
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (const JsonMember member : *this) keys.push_back(member.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// ---- JsonArray ------------------------------------------------------------

JsonArray::Iterator::Iterator(detail::JsonHandle handle, detail::JsonHandle end)
    : handle_(handle), end_(end) {
  read();
}

void JsonArray::Iterator::read() {
  if (handle_ == end_) return;
  value_ = valueOf(*from<dom::array::iterator>(handle_));
}

JsonArray::Iterator& JsonArray::Iterator::operator++() {
  auto it = from<dom::array::iterator>(handle_);
  ++it;
  handle_ = to(it);
  read();
  return *this;
}

JsonArray::Iterator JsonArray::begin() const {
  const auto array = from<dom::array>(handle_);
  return Iterator(to(array.begin()), to(array.end()));
}

JsonArray::Iterator JsonArray::end() const {
  const auto end = to(from<dom::array>(handle_).end());
  return Iterator(end, end);
}

std::size_t JsonArray::size() const {
  const std::size_t count = from<dom::array>(handle_).size();
  if (count < kSaturatedCount) return count;
  return countFrom(begin(), end());
}

// ---- JsonReader -----------------------------------------------------------

struct JsonReader::Parser {
  explicit Parser(std::size_t maxBytes) : parser(maxBytes) {}
  dom::parser parser;
};

JsonReader::JsonReader(std::size_t maxDepth, std::size_t maxBytes)
    : maxDepth_(maxDepth), maxBytes_(std::min(maxBytes, simdjson::SIMDJSON_MAXSIZE_BYTES)) {}

JsonReader::~JsonReader() = default;

JsonValue JsonReader::parse(std::string_view text) {
  if (text.empty()) throw JsonParseError("empty JSON text");
  if (text.size() > maxBytes_) throw JsonParseError("JSON text is too long");
  // The parser's buffers take several bytes per byte of capacity and only
  // grow. After one large text, start afresh at the next small one instead of
  // holding that memory for the reader's lifetime.
  constexpr std::size_t kBaseCapacity = 4 * 1024;
  constexpr std::size_t kShrinkAbove = 1024 * 1024;
  if (parser_ && parser_->parser.capacity() > kShrinkAbove && text.size() < kShrinkAbove / 4) {
    parser_.reset();
  }
  // simdjson refuses a container that holds something at its depth limit,
  // but takes an empty one there: with one level more, it refuses only
  // texts that are too deep, and the walk below finds an empty container
  // one level too deep. (Nesting n containers takes 2n bytes.)
  const std::size_t parserDepth = maxDepth_ + 1;
  const bool mayBeTooDeep = text.size() / 2 > maxDepth_;
  try {
    if (!parser_) parser_ = std::make_unique<Parser>(maxBytes_);
  } catch (const std::bad_alloc&) {
    throw JsonParseError("out of memory for JSON text");
  }
  dom::parser& parser = parser_->parser;
  if (parser.capacity() < text.size() || parser.max_depth() != parserDepth) {
    const std::size_t capacity =
        std::min(std::max({text.size(), parser.capacity(), kBaseCapacity}), maxBytes_);
    if (parser.allocate(capacity, parserDepth) != simdjson::SUCCESS) {
      throw JsonParseError("out of memory for JSON text");
    }
  }
  dom::element root;
  auto error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::SUCCESS && mayBeTooDeep && deeperThan(parser.doc, maxDepth_)) {
    error = simdjson::DEPTH_ERROR;
  }
  if (error != simdjson::SUCCESS) throw JsonParseError(simdjson::error_message(error));
  return valueOf(root);
}

}  // namespace kiv::json
