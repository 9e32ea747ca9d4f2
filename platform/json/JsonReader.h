#pragma once

// Strict JSON reading, backed by simdjson's DOM parser (kept out of this
// header; one parser per reader, its buffers reused from text to text). Once
// simdjson has parsed and checked a text, the reader copies the document,
// through simdjson's public API, into a table of its own (one small node per
// value, in document order), which the values below point into.
//
//   JsonReader reader;                       // keep it: its buffers are reused
//   JsonValue root = reader.parse(text);     // throws JsonParseError
//   if (auto object = root.object()) {
//     if (object->hasDuplicateKeys()) ...;   // the caller's decision
//     for (JsonMember member : *object) { member.key; member.value; }
//   }
//
// parse() rejects invalid UTF-8, lone surrogates in escapes, unescaped
// control characters, integers outside the 64-bit range, numbers too large
// for a double, trailing content and nesting deeper than the reader's depth
// limit (simdjson's own check); it does not look for duplicate member names
// (JsonObject::hasDuplicateKeys does, on request). simdjson keeps its own
// stack of bounded depth, and the copy recurses once per level of a text
// already within the limit: no recursion that the input controls.
//
// Values, objects, arrays and string views point into the reader: they stay
// valid until the next parse() on the same reader or its destruction.
// One reader per thread; a reader is not thread-safe.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kiv::json {

struct JsonParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class JsonType : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {

// One value of a parsed document in the reader's table (JsonReader.cpp). An
// array or object is followed by the nodes of what it holds (an object's
// members as a name's node, then the value's), so its contents end where its
// span says.
struct JsonNode;

// 2^53: from here on a double stands for several integers of the text (both
// 9007199254740992.0 and 9007199254740993.0 read as this value).
inline constexpr double kExactLimit = 9007199254740992.0;

inline bool isWholeDouble(double value) {
  return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < kExactLimit;
}

}  // namespace detail

class JsonObject;
class JsonArray;

class JsonValue {
 public:
  // An empty value: JSON null, valid for the life of the program.
  JsonValue() = default;
  // The value at `node`, of that type (the reader's own use).
  JsonValue(const detail::JsonNode* node, JsonType type) : node_(node), type_(type) {}

  // The type is kept beside the position: asking for it, or for a form the
  // value does not have, needs no call into the reader.
  JsonType type() const { return type_; }
  bool isNull() const { return type_ == JsonType::null; }

  // Each accessor gives a value only when the JSON value has that form.
  // Only true and false are Booleans.
  std::optional<bool> boolean() const {
    bool value;
    return type_ == JsonType::boolean && readBoolean(value) ? std::optional(value) : std::nullopt;
  }
  // A whole number within the type's range. Integers are read exactly. A
  // number written with fraction or exponent is first read as the nearest
  // double; it counts only when that double is whole and below 2^53 in
  // magnitude, where every whole double stands for exactly one integer
  // (9007199254740993.0 reads as 2^53 and is refused). A text with more
  // significant digits than a double holds (over 15) is judged after that
  // rounding.
  std::optional<std::int64_t> int64() const {
    std::int64_t value;
    return type_ == JsonType::number && readInt64(value) ? std::optional(value) : std::nullopt;
  }
  std::optional<std::uint64_t> uint64() const {
    std::uint64_t value;
    return type_ == JsonType::number && readUint64(value) ? std::optional(value) : std::nullopt;
  }
  // True for a number written without fraction or exponent. (Such a number
  // is read exactly; int64() or uint64() gives it when in range.)
  bool isInteger() const;
  // Any JSON number.
  std::optional<double> number() const {
    double value;
    return type_ == JsonType::number && readNumber(value) ? std::optional(value) : std::nullopt;
  }
  std::optional<std::string_view> string() const {
    std::string_view value;
    return type_ == JsonType::string && readString(value) ? std::optional(value) : std::nullopt;
  }
  std::optional<JsonObject> object() const;
  std::optional<JsonArray> array() const;

 private:
  // The accessors' work: each sets `out` and returns true only when the value
  // has that form. (The optionals are built inline: an optional returned from
  // another translation unit goes through memory.)
  bool readBoolean(bool& out) const;
  bool readInt64(std::int64_t& out) const;
  bool readUint64(std::uint64_t& out) const;
  bool readNumber(double& out) const;
  bool readString(std::string_view& out) const;

  const detail::JsonNode* node_ = nullptr;  // none for the empty value
  JsonType type_ = JsonType::null;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

class JsonObject {
 public:
  // Each step reads the next member in the same call.
  class Iterator {
   public:
    const JsonMember& operator*() const { return member_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class JsonObject;
    Iterator(const detail::JsonNode* at, const detail::JsonNode* end);
    void read();

    const detail::JsonNode* at_;  // a member's name, or the end
    const detail::JsonNode* end_;
    JsonMember member_;  // the member at at_, before the end
  };

  explicit JsonObject(const detail::JsonNode* node) : node_(node) {}

  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;
  // The first member of that name (names compare byte for byte).
  std::optional<JsonValue> find(std::string_view key) const;
  // True when two members of this object (not of nested ones) share a name
  // (byte for byte). A small object's names are compared pairwise, a large
  // one's sorted.
  bool hasDuplicateKeys() const;

 private:
  const detail::JsonNode* node_;
};

class JsonArray {
 public:
  // Each step reads the next element's type in the same call.
  class Iterator {
   public:
    const JsonValue& operator*() const { return value_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class JsonArray;
    Iterator(const detail::JsonNode* at, const detail::JsonNode* end);
    void read();

    const detail::JsonNode* at_;  // an element, or the end
    const detail::JsonNode* end_;
    JsonValue value_;  // the element at at_, before the end
  };

  explicit JsonArray(const detail::JsonNode* node) : node_(node) {}

  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;

 private:
  const detail::JsonNode* node_;
};

// A container's position is the value's own.
inline std::optional<JsonObject> JsonValue::object() const {
  if (type_ != JsonType::object) return std::nullopt;
  return JsonObject(node_);
}

inline std::optional<JsonArray> JsonValue::array() const {
  if (type_ != JsonType::array) return std::nullopt;
  return JsonArray(node_);
}

class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 64;

  // `maxDepth` is the deepest nesting read, as simdjson counts it: the text's
  // value is at depth 1 and what an array or object holds one deeper, so
  // with 3, [[1]] and [[[]]] are read and [[[1]]] is refused (an empty array
  // or object counts as one level, as a number in its place would).
  // `maxBytes` bounds the text.
  explicit JsonReader(std::size_t maxDepth = kDefaultMaxDepth,
                      std::size_t maxBytes = 64 * 1024 * 1024);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // simdjson reads up to this many bytes past the end of a text.
  static constexpr std::size_t kPadding = 64;

  // Parses one complete JSON text. Throws JsonParseError. When at least
  // kPadding bytes after the text are readable (`readableAfter`; their
  // contents do not matter and are never changed), the text is read where it
  // is; otherwise it is first copied into a padded buffer of the parser's.
  JsonValue parse(std::string_view text, std::size_t readableAfter = 0);

  // The parser's buffers take several bytes per byte of the longest text
  // read and only grow. A reader that grew past kRetainedCapacity gives that
  // memory back here (a reader of small texts keeps its buffers), and
  // otherwise at the next text under a quarter of it. The values of the last
  // text become invalid.
  static constexpr std::size_t kRetainedCapacity = 1024 * 1024;
  void shrink();
  // The longest text the reader's buffers hold without growing (0 when it
  // holds none).
  std::size_t capacity() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;  // simdjson's parser and the table of nodes
  std::size_t maxDepth_;
  std::size_t maxBytes_;
};

}  // namespace kiv::json
