/*
 * Converts the hello and session-state records to and from JSON and compares them. One field list
 * per record pairs each key with its member, and writeJson and readJson both pass on that same
 * list, so the two directions share their keys. The session kind travels as text through two
 * mappings that must stay inverse. Equality is spelled out by hand because texts compare by
 * canonical equivalence, so a new member needs an entry in its list and in operator==.
 */
#include "protocol/KivHelloRecords.h"

#include "protocol/KivJsonCoding.h"
#include "protocol/TextRules.h"

namespace kiv {
namespace {

// The generic v binds to a const record for writing and to a mutable one for reading.
constexpr auto kClientInfoFields = [](auto& io, auto& v) {
  io("name", v.name);
  io("version", v.version);
  io("separateCursor", v.separateCursor);
  io("videoCodecs", v.videoCodecs);
  io("cursorShapes", v.cursorShapes);
  io("sessionHandoff", v.sessionHandoff);
  io("wakesMac", v.wakesMac);
  io("appVersion", v.appVersion);
  io("appBuild", v.appBuild);
};

constexpr auto kSessionStateFields = [](auto& io, auto& v) {
  io("kind", v.kind);
  io("hostName", v.hostName);
  io("deviceName", v.deviceName);
  io("sessionID", v.sessionID);
};

bool sameText(const std::string& a, const std::string& b) {
  return a == b || canonicallyEqual(a, b);
}

// Absent differs from present but empty. Once both sides agree on presence, testing a alone is
// enough.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameText(*a, *b);
}

bool sameTexts(const std::optional<std::vector<std::string>>& a,
               const std::optional<std::vector<std::string>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Must precede the loop, which indexes b by the length of a. Order counts too: x, y differs from
  // y, x.
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!sameText((*a)[i], (*b)[i])) return false;
  }
  return true;
}

}  // namespace

// The Boolean capabilities compare as optionals, so absent and false are unequal here.
bool operator==(const KivClientInfo& a, const KivClientInfo& b) {
  return sameText(a.name, b.name) && a.version == b.version &&
         a.separateCursor == b.separateCursor && sameTexts(a.videoCodecs, b.videoCodecs) &&
         a.cursorShapes == b.cursorShapes && a.sessionHandoff == b.sessionHandoff &&
         a.wakesMac == b.wakesMac && sameText(a.appVersion, b.appVersion) &&
         sameText(a.appBuild, b.appBuild);
}

bool operator==(const KivSessionState& a, const KivSessionState& b) {
  return a.kind == b.kind && sameText(a.hostName, b.hostName) &&
         sameText(a.deviceName, b.deviceName) && a.sessionID == b.sessionID;
}

std::string_view rawValue(KivSessionState::Kind value) {
  switch (value) {
    case KivSessionState::Kind::active:
      return "active";
    case KivSessionState::Kind::busy:
      return "busy";
    case KivSessionState::Kind::moved:
      return "moved";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "active";
}

std::optional<KivSessionState::Kind> kivSessionStateKindFromRawValue(std::string_view raw) {
  if (raw == "active") return KivSessionState::Kind::active;
  if (raw == "busy") return KivSessionState::Kind::busy;
  if (raw == "moved") return KivSessionState::Kind::moved;
  return std::nullopt;
}

void writeJson(json::JsonWriter& writer, const KivClientInfo& value) {
  writeRecord(writer, value, kClientInfoFields);
}
void readJson(json::JsonValue json, KivClientInfo& out) {
  readRecord(json, out, kClientInfoFields);
}

void writeJson(json::JsonWriter& writer, KivSessionState::Kind value) {
  writer.string(rawValue(value));
}
void readJson(json::JsonValue json, KivSessionState::Kind& out) {
  out = readRawText(json, kivSessionStateKindFromRawValue);
}

void writeJson(json::JsonWriter& writer, const KivSessionState& value) {
  writeRecord(writer, value, kSessionStateFields);
}
void readJson(json::JsonValue json, KivSessionState& out) {
  readRecord(json, out, kSessionStateFields);
}

}  // namespace kiv
