#pragma once

// Strict JSON reading into a flat list of nodes, one per value and member
// name, that the accessors below read in place.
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
// limit; it does not look for duplicate member names
// (JsonObject::hasDuplicateKeys does, on request). Parsing keeps its own
// stack of bounded depth: no recursion that the input controls.
//
// Values, objects, arrays and string views point into the reader: they stay
// valid until the next parse() on the same reader or its destruction. The
// reader keeps its own copy of the text.
// One reader per thread; a reader is not thread-safe.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kiv::json {

struct JsonParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The order matters: the two containers come last.
enum class JsonType : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {

enum class JsonNumberForm : std::uint8_t { int64, uint64, real };

// One value or member name of a parsed text. A container is followed by its
// contents: for an object, each member's name and then its value.
struct JsonNode {
  JsonType type;
  // A Boolean's value (0 or 1), or a number's form.
  std::uint8_t form;
  // A string's length in bytes; the number of nodes a container holds.
  std::uint32_t extent;
  union {
    const char* chars;
    std::int64_t int64;
    std::uint64_t uint64;
    double real;
    std::uint64_t count;  // a container's members or elements
  };

  bool isContainer() const { return type >= JsonType::array; }
  // The node after this value and everything it holds.
  const JsonNode* next() const { return this + 1 + (isContainer() ? extent : 0); }
};

// JSON null, for values that stand for nothing parsed.
inline constexpr JsonNode kNullNode{};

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
  explicit JsonValue(const detail::JsonNode* node) : node_(node) {}

  JsonType type() const { return node_->type; }
  bool isNull() const { return node_->type == JsonType::null; }

  // Each accessor gives a value only when the JSON value has that form.
  // Only true and false are Booleans.
  std::optional<bool> boolean() const {
    if (node_->type != JsonType::boolean) return std::nullopt;
    return node_->form != 0;
  }
  // A whole number within the type's range. Integers are read exactly. A
  // number written with fraction or exponent is first read as the nearest
  // double; it counts only when that double is whole and below 2^53 in
  // magnitude, where every whole double stands for exactly one integer
  // (9007199254740993.0 reads as 2^53 and is refused). A text with more
  // significant digits than a double holds (over 15) is judged after that
  // rounding.
  std::optional<std::int64_t> int64() const {
    if (node_->type != JsonType::number) return std::nullopt;
    switch (static_cast<detail::JsonNumberForm>(node_->form)) {
      case detail::JsonNumberForm::int64:
        return node_->int64;
      case detail::JsonNumberForm::uint64:
        return std::nullopt;  // above the signed range
      case detail::JsonNumberForm::real:
        if (!detail::isWholeDouble(node_->real)) return std::nullopt;
        return static_cast<std::int64_t>(node_->real);
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> uint64() const {
    if (node_->type != JsonType::number) return std::nullopt;
    switch (static_cast<detail::JsonNumberForm>(node_->form)) {
      case detail::JsonNumberForm::int64:
        if (node_->int64 < 0) return std::nullopt;
        return static_cast<std::uint64_t>(node_->int64);
      case detail::JsonNumberForm::uint64:
        return node_->uint64;
      case detail::JsonNumberForm::real:
        if (!detail::isWholeDouble(node_->real) || node_->real < 0) return std::nullopt;
        return static_cast<std::uint64_t>(node_->real);
    }
    return std::nullopt;
  }
  // True for a number written without fraction or exponent. (Such a number
  // is read exactly; int64() or uint64() gives it when in range.)
  bool isInteger() const {
    return node_->type == JsonType::number &&
           static_cast<detail::JsonNumberForm>(node_->form) != detail::JsonNumberForm::real;
  }
  // Any JSON number.
  std::optional<double> number() const {
    if (node_->type != JsonType::number) return std::nullopt;
    switch (static_cast<detail::JsonNumberForm>(node_->form)) {
      case detail::JsonNumberForm::int64:
        return static_cast<double>(node_->int64);
      case detail::JsonNumberForm::uint64:
        return static_cast<double>(node_->uint64);
      case detail::JsonNumberForm::real:
        return node_->real;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> string() const {
    if (node_->type != JsonType::string) return std::nullopt;
    return std::string_view(node_->chars, node_->extent);
  }
  std::optional<JsonObject> object() const;
  std::optional<JsonArray> array() const;

  const detail::JsonNode* node() const { return node_; }

 private:
  const detail::JsonNode* node_ = &detail::kNullNode;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

class JsonObject {
 public:
  class Iterator {
   public:
    explicit Iterator(const detail::JsonNode* node) : node_(node) {}
    JsonMember operator*() const {
      return {std::string_view(node_->chars, node_->extent), JsonValue(node_ + 1)};
    }
    Iterator& operator++() {
      node_ = (node_ + 1)->next();
      return *this;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    const detail::JsonNode* node_;  // a member's name
  };

  explicit JsonObject(const detail::JsonNode* node) : node_(node) {}

  Iterator begin() const { return Iterator(node_ + 1); }
  Iterator end() const { return Iterator(node_->next()); }
  std::size_t size() const { return static_cast<std::size_t>(node_->count); }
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
  class Iterator {
   public:
    explicit Iterator(const detail::JsonNode* node) : node_(node) {}
    JsonValue operator*() const { return JsonValue(node_); }
    Iterator& operator++() {
      node_ = node_->next();
      return *this;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    const detail::JsonNode* node_;
  };

  explicit JsonArray(const detail::JsonNode* node) : node_(node) {}

  Iterator begin() const { return Iterator(node_ + 1); }
  Iterator end() const { return Iterator(node_->next()); }
  std::size_t size() const { return static_cast<std::size_t>(node_->count); }

 private:
  const detail::JsonNode* node_;
};

inline std::optional<JsonObject> JsonValue::object() const {
  if (node_->type != JsonType::object) return std::nullopt;
  return JsonObject(node_);
}

inline std::optional<JsonArray> JsonValue::array() const {
  if (node_->type != JsonType::array) return std::nullopt;
  return JsonArray(node_);
}

class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 64;

  // `maxDepth` counts nested arrays and objects, empty or not: with 3,
  // [[[]]] and [[[1]]] are read and [[[[]]]] is refused; scalars add no level.
  // `maxBytes` bounds the text.
  explicit JsonReader(std::size_t maxDepth = kDefaultMaxDepth,
                      std::size_t maxBytes = 64 * 1024 * 1024);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Parses one complete JSON text. Throws JsonParseError.
  JsonValue parse(std::string_view text);

 private:
  class Parser;

  // The text, copied, with zero padding after it for reads a step at a time.
  std::unique_ptr<char[]> text_;
  std::size_t textCapacity_ = 0;
  std::unique_ptr<detail::JsonNode[]> nodes_;  // grown by the parser
  std::size_t nodeCapacity_ = 0;
  std::vector<std::uint32_t> open_;  // the containers being read, by node index
  std::size_t maxDepth_;
  std::size_t maxBytes_;
};

}  // namespace kiv::json
