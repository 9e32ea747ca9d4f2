/*
 * Converts dictation commands, updates and statuses to and from JSON. Each record has one field
 * list and the command one case table, used for both writing and reading, so the two directions
 * share their keys. Enumerations travel as text through name tables, which the record fields reach
 * by way of the overloads for their types. The functions keep no state.
 */
#include "protocol/KivDictationRecords.h"

#include <array>
#include <cstddef>

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

// The names stand in the order of the enumerators, the only link between the two. They are wire
// text, so changing one breaks exchange with the other side.
constexpr std::array<std::string_view, 2> kModeNames = {"liveReplacement", "finalizedOnly"};
constexpr std::array<std::string_view, 3> kPhaseNames = {"active", "ended", "failed"};

// `io` is the writing or the reading side and `v` the record, so a field added here goes both
// ways.
constexpr auto kUpdateFields = [](auto& io, auto& v) {
  io("sessionID", v.sessionID);
  io("revision", v.revision);
  io("text", v.text);
  io("finalizedText", v.finalizedText);
  io("isFinal", v.isFinal);
};

constexpr auto kStatusFields = [](auto& io, auto& v) {
  io("sessionID", v.sessionID);
  io("phase", v.phase);
  io("mode", v.mode);
  io("message", v.message);
  io("revision", v.revision);
};

using C = KivDictationCommand;

// The payload sits under "_0" inside the case's object, as in {"update":{"_0":{"revision":3,
// ...}}}; `begin` and `end` hold the session's id there directly.
constexpr auto kCommandCases =
    kivCases(kivCase<C::Begin>("begin", [](auto& io, auto& c) { io("_0", c.sessionID); }),
             kivCase<C::Update>("update", [](auto& io, auto& c) { io("_0", c.update); }),
             kivCase<C::End>("end", [](auto& io, auto& c) { io("_0", c.sessionID); }));

}  // namespace

std::string_view rawValue(KivDictationMode value) {
  return nameOf(kModeNames, value);
}
std::optional<KivDictationMode> kivDictationModeFromRawValue(std::string_view raw) {
  return caseNamed<KivDictationMode>(kModeNames, raw);
}

std::string_view rawValue(KivDictationStatus::Phase value) {
  return nameOf(kPhaseNames, value);
}
std::optional<KivDictationStatus::Phase> kivDictationPhaseFromRawValue(std::string_view raw) {
  return caseNamed<KivDictationStatus::Phase>(kPhaseNames, raw);
}

std::string_view caseName(const KivDictationCommand& command) {
  // The indices follow the order of alternatives in `KivDictationCommand::Value`. Reordering them
  // means changing this switch, and the names must stay equal to those in `kCommandCases`.
  switch (command.value.index()) {
    case 0:
      return "begin";
    case 1:
      return "update";
    case 2:
      return "end";
  }
  // Reached only by a variant left without a value by an exception.
  return {};
}

void writeJson(json::JsonWriter& writer, KivDictationMode value) {
  writer.string(rawValue(value));
}
// The lookup is passed as a function, so the accepted texts come from the same table that writing
// uses.
void readJson(json::JsonValue json, KivDictationMode& out) {
  out = readRawText(json, kivDictationModeFromRawValue);
}

void writeJson(json::JsonWriter& writer, KivDictationStatus::Phase value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivDictationStatus::Phase& out) {
  out = readRawText(json, kivDictationPhaseFromRawValue);
}

void writeJson(json::JsonWriter& writer, const KivDictationUpdate& value) {
  writeRecord(writer, value, kUpdateFields);
}
void readJson(json::JsonValue json, KivDictationUpdate& out) {
  readRecord(json, out, kUpdateFields);
}

void writeJson(json::JsonWriter& writer, const KivDictationStatus& value) {
  writeRecord(writer, value, kStatusFields);
}
void readJson(json::JsonValue json, KivDictationStatus& out) {
  readRecord(json, out, kStatusFields);
}

void writeJson(json::JsonWriter& writer, const KivDictationCommand& value) {
  writeCases(writer, value.value, kCommandCases);
}
void readJson(json::JsonValue json, KivDictationCommand& out) {
  readCases(json, out.value, kCommandCases);
}

}  // namespace kiv
