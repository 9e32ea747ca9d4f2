/*
 * Converts the computer's status snapshot, its routes and displays, and the window and power
 * actions to and from JSON. Each record has one field list that serves both writeJson and
 * readJson, so a key is spelled in one place. Actions travel as text, looked up in a name table by
 * enumerator value and searched in reverse when read. Equality is defaulted in the header, so a
 * new record member needs only its list entry here.
 */
#include "protocol/KivHostStatusRecords.h"

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

// Indexed by enumerator value, so the order must match the declaration of KivMacAction: windowFill
// is 3 and finds its name at index 3.
constexpr std::array<std::string_view, 5> kMacActionNames = {"sleep", "windowLeft", "windowRight",
                                                             "windowFill", "windowCenter"};

constexpr auto kRouteFields = [](auto& io, auto& v) {
  io("host", v.host);
  io("port", v.port);
};

constexpr auto kDisplayFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("name", v.name);
  io("width", v.width);
  io("height", v.height);
};

// videoCodecs and macActions are lists of plain strings, so an action name in a status does not
// pass through kivMacActionFromRawValue and an unknown one is not turned away by it.
constexpr auto kStatusFields = [](auto& io, auto& v) {
  io("hostName", v.hostName);
  io("screenPermission", v.screenPermission);
  io("controlPermission", v.controlPermission);
  io("streaming", v.streaming);
  io("controlEnabled", v.controlEnabled);
  io("message", v.message);
  io("updatingViewport", v.updatingViewport);
  io("liveDictationAvailable", v.liveDictationAvailable);
  io("pointerHoldAvailable", v.pointerHoldAvailable);
  io("systemKeysAvailable", v.systemKeysAvailable);
  io("textAcknowledgmentsAvailable", v.textAcknowledgmentsAvailable);
  io("inputError", v.inputError);
  io("appShortcutsAvailable", v.appShortcutsAvailable);
  io("cursorStreamID", v.cursorStreamID);
  io("countedClicksAvailable", v.countedClicksAvailable);
  io("absolutePointerAvailable", v.absolutePointerAvailable);
  io("doubleClickInterval", v.doubleClickInterval);
  io("videoCodecs", v.videoCodecs);
  io("connectionRoutes", v.connectionRoutes);
  io("displays", v.displays);
  io("selectedDisplayID", v.selectedDisplayID);
  io("appVersion", v.appVersion);
  io("appBuild", v.appBuild);
  io("keyAcknowledgmentsAvailable", v.keyAcknowledgmentsAvailable);
  io("magnifyAvailable", v.magnifyAvailable);
  io("pivraOnly", v.pivraOnly);
  io("asleep", v.asleep);
  io("macActions", v.macActions);
};

}  // namespace

// The extern declaration in the header gives this const array external linkage; without it the
// array would be private to this file.
const std::array<KivMacAction, 5> kAllKivMacActions = {
    KivMacAction::sleep, KivMacAction::windowLeft, KivMacAction::windowRight,
    KivMacAction::windowFill, KivMacAction::windowCenter};

// A value past the table, such as 5 from a cast, gives an empty view instead of an out-of-range
// read.
std::string_view rawValue(KivMacAction value) {
  const auto index = static_cast<std::size_t>(value);
  return index < kMacActionNames.size() ? kMacActionNames[index] : std::string_view();
}

// Exact match, letter case included: windowLeft is found at index 1 and cast back to that
// enumerator, while WindowLeft gives nullopt.
std::optional<KivMacAction> kivMacActionFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kMacActionNames.size(); ++i) {
    if (kMacActionNames[i] == raw) return static_cast<KivMacAction>(i);
  }
  return std::nullopt;
}

void writeJson(json::JsonWriter& writer, const KivConnectionRoute& value) {
  writeRecord(writer, value, kRouteFields);
}
void readJson(json::JsonValue json, KivConnectionRoute& out) {
  readRecord(json, out, kRouteFields);
}

void writeJson(json::JsonWriter& writer, const KivDisplayInfo& value) {
  writeRecord(writer, value, kDisplayFields);
}
void readJson(json::JsonValue json, KivDisplayInfo& out) {
  readRecord(json, out, kDisplayFields);
}

void writeJson(json::JsonWriter& writer, KivMacAction value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivMacAction& out) {
  out = readRawText(json, kivMacActionFromRawValue);
}

void writeJson(json::JsonWriter& writer, const KivHostStatus& value) {
  writeRecord(writer, value, kStatusFields);
}
void readJson(json::JsonValue json, KivHostStatus& out) {
  readRecord(json, out, kStatusFields);
}

}  // namespace kiv
