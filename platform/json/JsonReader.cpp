#include "platform/json/JsonReader.h"

#include <simdjson.h>

#include <algorithm>
#include <new>
#include <vector>

namespace kiv::json {

namespace detail {

struct JsonNode {
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, real, string, array, object };
  Kind kind = Kind::null;
  bool truth = false;  // a Boolean's value
  // An array or object: the nodes of what it holds, which follow it. A
  // string: its length in bytes.
  std::uint32_t span = 0;
  union {
    std::int64_t int64 = 0;
    std::uint64_t uint64;
    double real;
    const char* chars;    // a string's bytes, in simdjson's string buffer
    std::uint64_t count;  // an array's elements or an object's members
  };
};

}  // namespace detail

namespace {

namespace dom = simdjson::dom;
using detail::JsonNode;
using Kind = JsonNode::Kind;

JsonType typeOf(Kind kind) {
  switch (kind) {
    case Kind::null:
      return JsonType::null;
    case Kind::boolean:
      return JsonType::boolean;
    case Kind::int64:
    case Kind::uint64:
    case Kind::real:
      return JsonType::number;
    case Kind::string:
      return JsonType::string;
    case Kind::array:
      return JsonType::array;
    case Kind::object:
      return JsonType::object;
  }
  return JsonType::null;
}

JsonValue valueAt(const JsonNode* node) {
  return JsonValue(node, typeOf(node->kind));
}

// The node after `node` and everything it holds.
const JsonNode* after(const JsonNode* node) {
  const bool container = node->kind == Kind::array || node->kind == Kind::object;
  return node + 1 + (container ? node->span : 0);
}

// The value in that form; each call below asks for the form the value has.
template <class T>
T as(const dom::element& value) {
  T out{};
  if (value.get(out) != simdjson::SUCCESS) throw JsonParseError("unexpected JSON value");
  return out;
}

// Copies a parsed document into the table, in document order, through
// simdjson's public API. Recurses once per level: the parser has already
// refused a text nested beyond the reader's limit.
class TableBuilder {
 public:
  explicit TableBuilder(std::vector<JsonNode>& nodes) : nodes_(nodes) {}

  void add(const dom::element& value) {
    switch (value.type()) {
      case dom::element_type::ARRAY: {
        const auto array = as<dom::array>(value);
        const std::size_t at = open(Kind::array);
        std::uint64_t count = 0;
        for (const dom::element element : array) {
          add(element);
          ++count;
        }
        close(at, count);
        return;
      }
      case dom::element_type::OBJECT: {
        const auto object = as<dom::object>(value);
        const std::size_t at = open(Kind::object);
        std::uint64_t count = 0;
        for (const dom::key_value_pair member : object) {
          addString(member.key);
          add(member.value);
          ++count;
        }
        close(at, count);
        return;
      }
      case dom::element_type::INT64:
        push(Kind::int64).int64 = as<std::int64_t>(value);
        return;
      case dom::element_type::UINT64:
        push(Kind::uint64).uint64 = as<std::uint64_t>(value);
        return;
      case dom::element_type::DOUBLE:
        push(Kind::real).real = as<double>(value);
        return;
      case dom::element_type::STRING:
        addString(as<std::string_view>(value));
        return;
      case dom::element_type::BOOL:
        push(Kind::boolean).truth = as<bool>(value);
        return;
      case dom::element_type::NULL_VALUE:
        push(Kind::null);
        return;
    }
  }

 private:
  JsonNode& push(Kind kind) {
    JsonNode& node = nodes_.emplace_back();
    node.kind = kind;
    return node;
  }
  void addString(std::string_view text) {
    JsonNode& node = push(Kind::string);
    node.chars = text.data();
    node.span = static_cast<std::uint32_t>(text.size());  // texts are far below 4 GiB
  }
  std::size_t open(Kind kind) {
    push(kind);
    return nodes_.size() - 1;
  }
  void close(std::size_t at, std::uint64_t count) {
    nodes_[at].span = static_cast<std::uint32_t>(nodes_.size() - at - 1);
    nodes_[at].count = count;
  }

  std::vector<JsonNode>& nodes_;
};

}  // namespace

// ---- JsonValue ------------------------------------------------------------
//
// The inline accessors call these only for a value of the matching type: a
// default value (JSON null) never reaches them.

bool JsonValue::readBoolean(bool& out) const {
  out = node_->truth;
  return true;
}

bool JsonValue::readInt64(std::int64_t& out) const {
  switch (node_->kind) {
    case Kind::int64:
      out = node_->int64;
      return true;
    case Kind::real:
      if (!detail::isWholeDouble(node_->real)) return false;
      out = static_cast<std::int64_t>(node_->real);
      return true;
    default:
      return false;  // uint64 is above the signed range
  }
}

bool JsonValue::readUint64(std::uint64_t& out) const {
  switch (node_->kind) {
    case Kind::uint64:
      out = node_->uint64;
      return true;
    case Kind::int64:
      if (node_->int64 < 0) return false;
      out = static_cast<std::uint64_t>(node_->int64);
      return true;
    case Kind::real:
      if (!detail::isWholeDouble(node_->real) || node_->real < 0) return false;
      out = static_cast<std::uint64_t>(node_->real);
      return true;
    default:
      return false;
  }
}

bool JsonValue::isInteger() const {
  return type_ == JsonType::number && (node_->kind == Kind::int64 || node_->kind == Kind::uint64);
}

bool JsonValue::readNumber(double& out) const {
  switch (node_->kind) {
    case Kind::int64:
      out = static_cast<double>(node_->int64);
      return true;
    case Kind::uint64:
      out = static_cast<double>(node_->uint64);
      return true;
    case Kind::real:
      out = node_->real;
      return true;
    default:
      return false;
  }
}

bool JsonValue::readString(std::string_view& out) const {
  out = std::string_view(node_->chars, node_->span);
  return true;
}

// ---- JsonObject -----------------------------------------------------------

JsonObject::Iterator::Iterator(const detail::JsonNode* at, const detail::JsonNode* end)
    : at_(at), end_(end) {
  read();
}

void JsonObject::Iterator::read() {
  if (at_ == end_) return;
  member_ = {std::string_view(at_->chars, at_->span), valueAt(at_ + 1)};
}

JsonObject::Iterator& JsonObject::Iterator::operator++() {
  at_ = after(at_ + 1);
  read();
  return *this;
}

JsonObject::Iterator JsonObject::begin() const {
  return Iterator(node_ + 1, after(node_));
}

JsonObject::Iterator JsonObject::end() const {
  return Iterator(after(node_), after(node_));
}

std::size_t JsonObject::size() const {
  return static_cast<std::size_t>(node_->count);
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

JsonArray::Iterator::Iterator(const detail::JsonNode* at, const detail::JsonNode* end)
    : at_(at), end_(end) {
  read();
}

void JsonArray::Iterator::read() {
  if (at_ == end_) return;
  value_ = valueAt(at_);
}

JsonArray::Iterator& JsonArray::Iterator::operator++() {
  at_ = after(at_);
  read();
  return *this;
}

JsonArray::Iterator JsonArray::begin() const {
  return Iterator(node_ + 1, after(node_));
}

JsonArray::Iterator JsonArray::end() const {
  return Iterator(after(node_), after(node_));
}

std::size_t JsonArray::size() const {
  return static_cast<std::size_t>(node_->count);
}

// ---- JsonReader -----------------------------------------------------------

struct JsonReader::Parser {
  explicit Parser(std::size_t maxBytes) : parser(maxBytes) {}
  dom::parser parser;
  // The last text's values, in document order; reused from text to text.
  std::vector<JsonNode> nodes;
};

JsonReader::JsonReader(std::size_t maxDepth, std::size_t maxBytes)
    : maxDepth_(maxDepth), maxBytes_(std::min(maxBytes, simdjson::SIMDJSON_MAXSIZE_BYTES)) {}

JsonReader::~JsonReader() = default;

static_assert(JsonReader::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {
constexpr std::size_t kBaseCapacity = 4 * 1024;
constexpr std::size_t kShrinkAbove = JsonReader::kRetainedCapacity;
}  // namespace

void JsonReader::shrink() {
  if (parser_ && parser_->parser.capacity() > kShrinkAbove) parser_.reset();
}

std::size_t JsonReader::capacity() const {
  return parser_ ? parser_->parser.capacity() : 0;
}

JsonValue JsonReader::parse(std::string_view text, std::size_t readableAfter) {
  if (text.empty()) throw JsonParseError("empty JSON text");
  if (text.size() > maxBytes_) throw JsonParseError("JSON text is too long");
  // The parser's buffers take several bytes per byte of capacity and only
  // grow, and so does the table. After one large text, start afresh at the
  // next small one instead of holding that memory for the reader's lifetime.
  if (parser_ && parser_->parser.capacity() > kShrinkAbove && text.size() < kShrinkAbove / 4) {
    parser_.reset();
  }
  try {
    if (!parser_) parser_ = std::make_unique<Parser>(maxBytes_);
  } catch (const std::bad_alloc&) {
    throw JsonParseError("out of memory for JSON text");
  }
  dom::parser& parser = parser_->parser;
  if (parser.capacity() < text.size() || parser.max_depth() != maxDepth_) {
    const std::size_t capacity =
        std::min(std::max({text.size(), parser.capacity(), kBaseCapacity}), maxBytes_);
    if (parser.allocate(capacity, maxDepth_) != simdjson::SUCCESS) {
      throw JsonParseError("out of memory for JSON text");
    }
  }
  dom::element root;
  // In place when the caller's buffer is padded: a large body is not copied
  // again, and the parser keeps no padded copy of its own.
  const bool copy = readableAfter < kPadding;
  if (auto error = parser.parse(text.data(), text.size(), copy).get(root)) {
    throw JsonParseError(simdjson::error_message(error));
  }
  std::vector<JsonNode>& nodes = parser_->nodes;
  nodes.clear();
  try {
    TableBuilder(nodes).add(root);
  } catch (const std::bad_alloc&) {
    nodes.clear();
    throw JsonParseError("out of memory for JSON text");
  }
  return valueAt(nodes.data());
}

}  // namespace kiv::json
