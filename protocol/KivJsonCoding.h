#pragma once

// The JSON form of every wire value, shared by all wire types.
//
// Each wire type T has two overloads in namespace kiv, declared in its own
// header (with "protocol/KivJsonFwd.h") and defined in its .cpp:
//
//   void writeJson(json::JsonWriter& writer, const T& value);
//   void readJson(json::JsonValue json, T& out);   // throws KivProtocolException
//
// Scalars, lists and optionals are covered here. A record lists its fields
// once, in a generic lambda used for both directions; an optional member is
// left out when absent and read as absent when missing or null:
//
//   constexpr auto kReceiptFields = [](auto& io, auto& v) {
//     io("streamID", v.streamID);
//     io("sequence", v.sequence);
//   };
//   void writeJson(json::JsonWriter& w, const KivFrameReceipt& v) {
//     writeRecord(w, v, kReceiptFields);
//   }
//   void readJson(json::JsonValue j, KivFrameReceipt& v) { readRecord(j, v, kReceiptFields); }
//
// An enumeration with text raw values is its raw value:
//
//   void writeJson(json::JsonWriter& w, KivMacAction v) { w.string(rawValue(v)); }
//   void readJson(json::JsonValue j, KivMacAction& v) {
//     v = readRawText(j, kivMacActionFromRawValue);
//   }
//
// An enumeration with payloads (a struct holding `std::variant<Cases...> value`)
// is a one-key object named after the case, holding the case object: "_0"
// for an unlabelled value, labels for labelled ones, {} for a case without
// values (any members of it are ignored on reading). Describe each case once,
// in the variant's order:
//
//   constexpr auto kCases = kivCases(
//       kivCase<KivDictationCommand::Begin>(
//           "begin", [](auto& io, auto& c) { io("_0", c.sessionID); }),
//       kivCase<KivDictationCommand::End>("end", kivNoFields));
//   void writeJson(json::JsonWriter& w, const KivDictationCommand& v) {
//     writeCases(w, v.value, kCases);
//   }
//   void readJson(json::JsonValue j, KivDictationCommand& v) { readCases(j, v.value, kCases); }
//
// Reading is strict: a required member missing or null, a value of the wrong
// JSON type, an integer that is fractional or out of the type's range, a
// malformed UUID or base64 text, an unknown raw value, two members of the
// same name in one object, and a case object with no or several case keys
// all throw KivProtocolException(invalidMessage) with a `detail` naming the
// problem. Members that name no field or case are passed over unread.
// Writing throws json::JsonWriteError only for a double that is not finite.
//
// Pure functions; any thread.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"
#include "protocol/KivProtocolError.h"
#include "protocol/Uuid.h"

namespace kiv {

// The description of the failure when an enumeration's object has no or
// several case members.
inline constexpr std::string_view kKeyCountError = "Invalid number of keys found, expected one.";

// Throws KivProtocolException(invalidMessage) with `detail`.
[[noreturn]] void throwDecodeError(std::string detail);

// Byte-for-byte equality of two names. Inline, with an equality-only
// memcmp: where one name is a constant, that is a length test and a word or
// two compared.
[[gnu::always_inline]] inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Scalars ---------------------------------------------------------------

void writeJson(json::JsonWriter& writer, bool value);
void writeJson(json::JsonWriter& writer, std::int64_t value);
void writeJson(json::JsonWriter& writer, std::uint64_t value);
void writeJson(json::JsonWriter& writer, std::uint32_t value);
void writeJson(json::JsonWriter& writer, std::uint16_t value);
void writeJson(json::JsonWriter& writer, double value);
void writeJson(json::JsonWriter& writer, const std::string& value);
void writeJson(json::JsonWriter& writer, const Uuid& value);
void writeJson(json::JsonWriter& writer, const Bytes& value);

void readJson(json::JsonValue json, bool& out);
void readJson(json::JsonValue json, std::int64_t& out);
void readJson(json::JsonValue json, std::uint64_t& out);
void readJson(json::JsonValue json, std::uint32_t& out);
void readJson(json::JsonValue json, std::uint16_t& out);
void readJson(json::JsonValue json, double& out);
void readJson(json::JsonValue json, std::string& out);
void readJson(json::JsonValue json, Uuid& out);
void readJson(json::JsonValue json, Bytes& out);

// ---- Lists -----------------------------------------------------------------

template <class T>
void writeJson(json::JsonWriter& writer, const std::vector<T>& list) {
  writer.beginArray();
  for (const T& element : list) writeJson(writer, element);
  writer.endArray();
}

template <class T>
void readJson(json::JsonValue json, std::vector<T>& out) {
  const auto array = json.array();
  if (!array) throwDecodeError("expected an array");
  out.clear();
  out.reserve(array->size());
  for (json::JsonValue element : *array) {
    T value{};
    readJson(element, value);
    out.push_back(std::move(value));
  }
}

// ---- Enumerations with raw values -------------------------------------------

// The raw text of `value` in a table of case names indexed by the enumeration's
// underlying value; empty for a value outside the table.
template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// The case whose raw text is exactly `raw`, in a table like nameOf's.
template <class E, std::size_t N>
std::optional<E> caseNamed(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The case whose text raw value the JSON string is, or a decode error.
template <class FromRaw>
auto readRawText(json::JsonValue json, FromRaw fromRawValue) {
  const auto text = json.string();
  if (!text) throwDecodeError("expected a string raw value");
  auto value = fromRawValue(*text);
  if (!value) throwDecodeError("unknown raw value \"" + std::string(*text) + "\"");
  return *value;
}

// The case whose numeric raw value the JSON number is, or a decode error.
template <class Raw, class FromRaw>
auto readRawNumber(json::JsonValue json, FromRaw fromRawValue) {
  Raw raw{};
  readJson(json, raw);
  auto value = fromRawValue(raw);
  if (!value) throwDecodeError("unknown raw value " + std::to_string(raw));
  return *value;
}

// ---- Records ---------------------------------------------------------------

// The `io` of a field list while writing.
class KivFieldWriter {
 public:
  explicit KivFieldWriter(json::JsonWriter& writer) : writer_(writer) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
    writer_.key(key);
    writeJson(writer_, value);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& value) {
    if (!value) return;
    writer_.key(key);
    writeJson(writer_, *value);
  }

 private:
  json::JsonWriter& writer_;
};

namespace detail {

// A record is read in two passes over its field list. The first, once per
// member, finds which field the member's name is (the names are constants
// there, so each test is a length and a word or two) and keeps its value in
// that field's slot; a name met twice is refused before anything is read.
// The second reads the slots in the fields' order.
class KivFieldSlots {
 public:
  // Field lists are far shorter than this; a longer one fails every read.
  static constexpr std::size_t kMaxFields = 64;
  static constexpr std::size_t kNone = kMaxFields;

  // False when the field already has a value.
  bool fill(std::size_t field, json::JsonValue value) {
    const std::uint64_t bit = std::uint64_t{1} << field;
    if (filled_ & bit) return false;
    filled_ |= bit;
    storage_.slots[field] = value;
    return true;
  }
  // The field's value, or null when the record has none.
  const json::JsonValue* find(std::size_t field) const {
    if (field >= kMaxFields) throwDecodeError("record with more than 64 fields");
    return (filled_ >> field & 1) ? &storage_.slots[field] : nullptr;
  }

 private:
  std::uint64_t filled_ = 0;
  // Left uninitialized: a slot is read only once its bit is set.
  union Values {
    Values() {}
    json::JsonValue slots[kMaxFields];
  } storage_;
};

// The `io` of the first pass: the index of the field named `key`.
class KivFieldFinder {
 public:
  explicit KivFieldFinder(std::string_view key) : key_(key) {}

  // Inline, so that each field's name is a constant here.
  template <class T>
  [[gnu::always_inline]] void operator()(std::string_view fieldKey, T&) {
    if (found_ == KivFieldSlots::kNone && index_ < KivFieldSlots::kNone &&
        sameName(fieldKey, key_)) {
      found_ = index_;
    }
    ++index_;
  }
  std::size_t found() const { return found_; }

 private:
  std::string_view key_;
  std::size_t index_ = 0;
  std::size_t found_ = KivFieldSlots::kNone;
};

// The `io` of the second pass: reads each field from its slot.
class KivFieldReader {
 public:
  explicit KivFieldReader(const KivFieldSlots& slots) : slots_(slots) {}

  template <class T>
  void operator()(std::string_view key, T& out) {
    const json::JsonValue* value = slots_.find(index_++);
    if (!value || value->isNull())
      throwDecodeError("missing value for \"" + std::string(key) + "\"");
    readMember(key, *value, out);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) {
    const json::JsonValue* value = slots_.find(index_++);
    if (!value || value->isNull()) {
      out.reset();
      return;
    }
    readMember(key, *value, out.emplace());
  }

 private:
  template <class T>
  static void readMember(std::string_view key, json::JsonValue json, T& out) {
    try {
      readJson(json, out);
    } catch (KivProtocolException& error) {
      error.detail = "\"" + std::string(key) + "\": " + error.detail;
      throw;
    }
  }

  const KivFieldSlots& slots_;
  std::size_t index_ = 0;
};

}  // namespace detail

template <class T, class Fields>
void writeRecord(json::JsonWriter& writer, const T& value, const Fields& fields) {
  writer.beginObject();
  KivFieldWriter io(writer);
  fields(io, value);
  writer.endObject();
}

template <class T, class Fields>
void readRecord(json::JsonValue json, T& out, const Fields& fields) {
  const auto object = json.object();
  if (!object) throwDecodeError("expected an object");
  detail::KivFieldSlots slots;
  std::size_t unknown = 0;  // members that are no field's
  const auto end = object->end();
  for (auto it = object->begin(); it != end; ++it) {
    const json::JsonMember member = *it;
    detail::KivFieldFinder finder(member.key);
    fields(finder, out);
    if (finder.found() == detail::KivFieldSlots::kNone) {
      ++unknown;
    } else if (!slots.fill(finder.found(), member.value)) {
      throwDecodeError("duplicate member name");
    }
  }
  // A field's name met twice is found above; other names only repeat among
  // themselves.
  if (unknown > 1 && object->hasDuplicateKeys()) throwDecodeError("duplicate member name");
  detail::KivFieldReader io(slots);
  fields(io, out);
}

// ---- Enumerations with payloads ----------------------------------------------

// The field list of a case without values.
inline constexpr auto kivNoFields = [](auto&, auto&) {};

template <class Case, class Fields>
struct KivCaseCoding {
  using Type = Case;
  std::string_view wireName;
  Fields fields;
};

template <class Case, class Fields>
constexpr KivCaseCoding<Case, Fields> kivCase(std::string_view wireName, Fields fields) {
  return {wireName, fields};
}

template <class... Codings>
constexpr std::tuple<Codings...> kivCases(Codings... codings) {
  return {codings...};
}

namespace detail {

template <class Variant, class Tuple, std::size_t... I>
void writeCaseAt(json::JsonWriter& writer, const Variant& value, const Tuple& codings,
                 std::index_sequence<I...>) {
  static_assert(std::variant_size_v<Variant> == sizeof...(I), "one coding per case");
  static_assert((std::is_same_v<std::variant_alternative_t<I, Variant>,
                                typename std::tuple_element_t<I, Tuple>::Type> &&
                 ...),
                "codings must follow the variant's order");
  auto writeOne = [&](const auto& coding, const auto& caseValue) {
    writer.beginObject();
    writer.key(coding.wireName);
    writeRecord(writer, caseValue, coding.fields);
    writer.endObject();
  };
  ((value.index() == I ? writeOne(std::get<I>(codings), *std::get_if<I>(&value)) : void()), ...);
}

// True when one of `codings` is named `key`.
template <class Tuple, std::size_t... I>
bool namesCase(std::string_view key, const Tuple& codings, std::index_sequence<I...>) {
  return (sameName(key, std::get<I>(codings).wireName) || ...);
}

// Reads the case named `key` straight into `out`; false when no case is. (The
// case is built from `{}`: some case types are not default-constructible in
// std::variant's eyes until the type enclosing them is complete.)
template <class Variant, class Tuple, std::size_t... I>
bool readCaseNamed(std::string_view key, json::JsonValue caseObject, Variant& out,
                   const Tuple& codings, std::index_sequence<I...>) {
  auto readOne = [&](auto indexConstant) {
    constexpr std::size_t kIndex = decltype(indexConstant)::value;
    auto& caseValue = out.template emplace<kIndex>(std::variant_alternative_t<kIndex, Variant>{});
    readRecord(caseObject, caseValue, std::get<kIndex>(codings).fields);
    return true;
  };
  // Names are unique: stop at the first that matches.
  return ((sameName(key, std::get<I>(codings).wireName) &&
           readOne(std::integral_constant<std::size_t, I>{})) ||
          ...);
}

}  // namespace detail

template <class Variant, class... Codings>
void writeCases(json::JsonWriter& writer, const Variant& value,
                const std::tuple<Codings...>& codings) {
  detail::writeCaseAt(writer, value, codings, std::index_sequence_for<Codings...>{});
}

template <class Variant, class... Codings>
void readCases(json::JsonValue json, Variant& out, const std::tuple<Codings...>& codings) {
  const auto object = json.object();
  if (!object) throwDecodeError("expected an object");
  constexpr auto kIndices = std::index_sequence_for<Codings...>{};
  const auto begin = object->begin();
  const auto end = object->end();
  // Usually the case is the only member: one pass over the names finds and
  // reads it.
  json::JsonMember caseMember = begin != end ? *begin : json::JsonMember{};
  if (object->size() != 1) {
    if (object->hasDuplicateKeys()) throwDecodeError("duplicate member name");
    int count = 0;
    for (auto it = begin; it != end; ++it) {
      const json::JsonMember member = *it;
      if (detail::namesCase(member.key, codings, kIndices)) {
        ++count;
        caseMember = member;
      }
    }
    if (count != 1) throwDecodeError(std::string(kKeyCountError));
  }
  bool known;
  try {
    known = detail::readCaseNamed(caseMember.key, caseMember.value, out, codings, kIndices);
  } catch (KivProtocolException& error) {
    error.detail = "\"" + std::string(caseMember.key) + "\": " + error.detail;
    throw;
  }
  if (!known) throwDecodeError(std::string(kKeyCountError));
}

// ---- Whole texts -------------------------------------------------------------

// Appends the JSON text of `value` to `out`.
template <class T>
void encodeJsonInto(std::string& out, const T& value) {
  json::JsonWriter writer(out);
  writeJson(writer, value);
}

template <class T>
std::string encodeJson(const T& value) {
  std::string out;
  encodeJsonInto(out, value);
  return out;
}

// Parses one JSON text with `reader` and decodes it as T. Any failure, of the
// text or of the value, throws KivProtocolException(invalidMessage).
json::JsonValue parseJsonText(json::JsonReader& reader, std::string_view text);

template <class T>
T decodeJson(json::JsonReader& reader, std::string_view text) {
  T value{};
  readJson(parseJsonText(reader, text), value);
  return value;
}

}  // namespace kiv
