#pragma once

// Strict JSON reading, backed by simdjson's DOM parser (kept out of this
// header).
//
//   JsonReader reader;                       // keep it: its buffers are reused
//   JsonValue root = reader.parse(text);     // throws JsonParseError
//   if (auto object = root.object()) {
//     if (object->hasDuplicateKeys()) ...;   // the caller's decision
//     for (JsonMember member : *object) { member.key; member.value; }
//   }
//
// parse() rejects invalid UTF-8, lone surrogates in escapes, unescaped
// control characters, integers outside the 64-bit range, trailing content
// and nesting deeper than the reader's depth limit; it does not look for
// duplicate member names (JsonObject::hasDuplicateKeys does, on request).
// Parsing keeps its own stack of bounded depth: no recursion that the input
// controls.
//
// Values, objects, arrays and string views point into the reader: they stay
// valid until the next parse() on the same reader or its destruction.
// One reader per thread; a reader is not thread-safe.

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

enum class JsonType { null, boolean, number, string, array, object };

namespace detail {
// Opaque storage for a position in a parsed document.
struct alignas(8) JsonHandle {
  unsigned char bytes[16] = {};
};
}  // namespace detail

class JsonObject;
class JsonArray;

class JsonValue {
 public:
  JsonValue() = default;

  JsonType type() const;
  bool isNull() const;

  // Each accessor gives a value only when the JSON value has that form.
  // Only true and false are Booleans.
  std::optional<bool> boolean() const;
  // A whole number within the type's range. Integers are read exactly; a
  // number with fraction or exponent counts only when it is whole and
  // exactly representable (magnitude at most 2^53).
  std::optional<std::int64_t> int64() const;
  std::optional<std::uint64_t> uint64() const;
  // Any JSON number.
  std::optional<double> number() const;
  std::optional<std::string_view> string() const;
  std::optional<JsonObject> object() const;
  std::optional<JsonArray> array() const;

  explicit JsonValue(detail::JsonHandle handle) : handle_(handle) {}
  const detail::JsonHandle& handle() const { return handle_; }

 private:
  detail::JsonHandle handle_;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

class JsonObject {
 public:
  class Iterator {
   public:
    explicit Iterator(detail::JsonHandle handle) : handle_(handle) {}
    JsonMember operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    detail::JsonHandle handle_;
  };

  explicit JsonObject(detail::JsonHandle handle) : handle_(handle) {}

  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;
  // The first member of that name (names compare byte for byte).
  std::optional<JsonValue> find(std::string_view key) const;
  // True when two members of this object (not of nested ones) share a name.
  bool hasDuplicateKeys() const;

 private:
  detail::JsonHandle handle_;
};

class JsonArray {
 public:
  class Iterator {
   public:
    explicit Iterator(detail::JsonHandle handle) : handle_(handle) {}
    JsonValue operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    detail::JsonHandle handle_;
  };

  explicit JsonArray(detail::JsonHandle handle) : handle_(handle) {}

  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;

 private:
  detail::JsonHandle handle_;
};

class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 64;

  // `maxDepth` counts nested arrays and objects; `maxBytes` bounds the text.
  explicit JsonReader(std::size_t maxDepth = kDefaultMaxDepth,
                      std::size_t maxBytes = 64 * 1024 * 1024);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Parses one complete JSON text. Throws JsonParseError.
  JsonValue parse(std::string_view text);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::size_t maxDepth_;
  std::size_t maxBytes_;
};

}  // namespace kiv::json
