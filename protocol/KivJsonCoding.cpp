/*
 * Supplies the JSON coding of the basic field types, on which the record codings build by
 * overload. Writers pass the value to the matching JsonWriter call. Readers ask the JSON value for
 * one kind, throw through throwDecodeError if it does not fit, and assign the result last, so a
 * rejected value leaves the target unchanged.
 */
#include "protocol/KivJsonCoding.h"

#include <limits>

#include "platform/json/Base64.h"

namespace kiv {

// Gives decoding failures one error code, with the detail text telling them apart.
void throwDecodeError(std::string detail) {
  throw KivProtocolException(KivProtocolError::invalidMessage, std::move(detail));
}

json::JsonValue parseJsonText(json::JsonReader& reader, std::string_view text) {
  try {
    return reader.parse(text);
  } catch (const json::JsonParseError& error) {
    // Translates the parser's own exception, so callers have one exception type to handle for bad
    // syntax and wrong field types.
    throwDecodeError(std::string("malformed JSON: ") + error.what());
  }
}

// ---- Writing -------------------------------------------------------------

void writeJson(json::JsonWriter& writer, bool value) {
  writer.boolean(value);
}
void writeJson(json::JsonWriter& writer, std::int64_t value) {
  writer.int64(value);
}
void writeJson(json::JsonWriter& writer, std::uint64_t value) {
  writer.uint64(value);
}
void writeJson(json::JsonWriter& writer, std::uint32_t value) {
  writer.uint64(value);
}
void writeJson(json::JsonWriter& writer, std::uint16_t value) {
  writer.uint64(value);
}
void writeJson(json::JsonWriter& writer, double value) {
  writer.number(value);
}
void writeJson(json::JsonWriter& writer, const std::string& value) {
  writer.string(value);
}

void writeJson(json::JsonWriter& writer, const Uuid& value) {
  // Exactly the 32 hex digits and 4 hyphens, with no terminator, so the length has to be passed
  // along.
  char text[36];
  value.writeTo(text);
  writer.string(std::string_view(text, sizeof text));
}

void writeJson(json::JsonWriter& writer, const Bytes& value) {
  writer.base64(value.span());
}

// ---- Reading -------------------------------------------------------------

void readJson(json::JsonValue json, bool& out) {
  const auto value = json.boolean();
  if (!value) throwDecodeError("expected true or false");
  out = *value;
}

void readJson(json::JsonValue json, std::int64_t& out) {
  const auto value = json.int64();
  if (!value) throwDecodeError("expected a signed 64-bit whole number");
  out = *value;
}

void readJson(json::JsonValue json, std::uint64_t& out) {
  const auto value = json.uint64();
  if (!value) throwDecodeError("expected an unsigned 64-bit whole number");
  out = *value;
}

void readJson(json::JsonValue json, std::uint32_t& out) {
  const auto value = json.uint64();
  // The range is tested before narrowing; otherwise 4294967296 would silently become 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    throwDecodeError("expected an unsigned 32-bit whole number");
  }
  out = static_cast<std::uint32_t>(*value);
}

void readJson(json::JsonValue json, std::uint16_t& out) {
  const auto value = json.uint64();
  // Same guard for 16 bits: 65547 would otherwise wrap to 11, a valid key code.
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
    throwDecodeError("expected an unsigned 16-bit whole number");
  }
  out = static_cast<std::uint16_t>(*value);
}

void readJson(json::JsonValue json, double& out) {
  const auto value = json.number();
  if (!value) throwDecodeError("expected a number");
  out = *value;
}

void readJson(json::JsonValue json, std::string& out) {
  const auto value = json.string();
  if (!value) throwDecodeError("expected a string");
  // Takes the length from the view, so zero characters inside the text survive.
  out.assign(value->data(), value->size());
}

void readJson(json::JsonValue json, Uuid& out) {
  const auto text = json.string();
  if (!text) throwDecodeError("expected a UUID string");
  const auto value = Uuid::parse(*text);
  if (!value) throwDecodeError("malformed UUID");
  out = *value;
}

void readJson(json::JsonValue json, Bytes& out) {
  const auto text = json.string();
  if (!text) throwDecodeError("expected a base64 string");
  // Not const, so that the decoded buffer can be moved into out instead of copied.
  auto bytes = json::base64Decode(*text);
  if (!bytes) throwDecodeError("malformed base64");
  out = Bytes(std::move(*bytes));
}

}  // namespace kiv
