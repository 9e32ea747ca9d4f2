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
// Opaque storage for a position in a parsed document: two machine words, so
// that it travels in registers.
struct JsonHandle {
  std::uint64_t words[2] = {};
};
}  // namespace detail

class JsonObject;
class JsonArray;

class JsonValue {
 public:
  // An empty value: JSON null, valid for the life of the program.
  JsonValue() = default;

  JsonType type() const;
  bool isNull() const;

  // Each accessor gives a value only when the JSON value has that form.
  // Only true and false are Booleans.
  std::optional<bool> boolean() const {
    bool value;
    return readBoolean(value) ? std::optional(value) : std::nullopt;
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
    return readInt64(value) ? std::optional(value) : std::nullopt;
  }
  std::optional<std::uint64_t> uint64() const {
    std::uint64_t value;
    return readUint64(value) ? std::optional(value) : std::nullopt;
  }
  // Any JSON number.
  std::optional<double> number() const {
    double value;
    return readNumber(value) ? std::optional(value) : std::nullopt;
  }
  std::optional<std::string_view> string() const;
  std::optional<JsonObject> object() const;
  std::optional<JsonArray> array() const;

  explicit JsonValue(detail::JsonHandle handle) : handle_(handle) {}
  const detail::JsonHandle& handle() const { return handle_; }

 private:
  // The scalar accessors' work: each sets `out` and returns true only when
  // the value has that form. The optionals are built inline because an
  // optional returned from another translation unit goes through memory in
  // a way that stalls the processor on every call.
  bool readBoolean(bool& out) const;
  bool readInt64(std::int64_t& out) const;
  bool readUint64(std::uint64_t& out) const;
  bool readNumber(double& out) const;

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

// The members of one object, read in a single pass that also looks for
// duplicate names, for repeated look-ups by name without further calls into
// the parser. Up to kInlineMembers members are held without allocating.
// Views point into the reader, like the object's.
//
//   JsonMembers members;
//   if (!members.read(value) || members.hasDuplicateKeys()) ...;
//   if (const JsonMembers::Entry* entry = members.find("sequence")) entry->value;
class JsonMembers {
 public:
  static constexpr std::size_t kInlineMembers = 16;

  struct Entry {
    std::string_view key;
    JsonValue value;
    bool isNull = false;  // the value is JSON null
  };

  JsonMembers() {}  // not `= default`: `JsonMembers{}` would zero the inline storage
  JsonMembers(const JsonMembers&) = delete;
  JsonMembers& operator=(const JsonMembers&) = delete;

  // Reads the members of `value`; false, holding none, when it is not an
  // object.
  bool read(JsonValue value);

  // True when two members share a name (names compare byte for byte).
  bool hasDuplicateKeys() const { return duplicate_; }
  std::size_t size() const { return count_; }
  const Entry* begin() const { return data(); }
  const Entry* end() const { return data() + count_; }
  // The first member of that name, or null.
  const Entry* find(std::string_view key) const {
    for (const Entry& entry : *this) {
      if (sameName(entry.key, key)) return &entry;
    }
    return nullptr;
  }

  // Byte-for-byte equality, inline: member names are short, so this beats a
  // call to memcmp.
  static bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  const Entry* data() const { return many_ ? many_.get() : few_.entries; }

  // Left uninitialized (this runs once per object read): only the first
  // count_ entries are ever written and read.
  union Inline {
    Inline() {}
    Entry entries[kInlineMembers];
  } few_;
  std::unique_ptr<Entry[]> many_;  // used instead of few_ for larger objects
  std::size_t count_ = 0;
  bool duplicate_ = false;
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
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::size_t maxDepth_;
  std::size_t maxBytes_;
};

}  // namespace kiv::json
