// The hello, the session state and the channel state.

#include <gtest/gtest.h>

#include "protocol/KivHelloRecords.h"
#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

// Parsed once and dereferenced directly, so the literal has to stay a well-formed identifier. It
// is spelled in upper case to match the form that SessionStateGoldenJson expects in the encoded
// text.
const Uuid kSession = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");

// Leaving out codecs keeps videoCodecs absent, which compares unequal to a list that is present
// but empty. The other optional fields keep their default state, so the result also serves as the
// expected value for a hello that carries only a name and a version.
KivClientInfo clientInfo(std::string name, std::optional<std::vector<std::string>> codecs = {}) {
  KivClientInfo info;
  info.name = std::move(name);
  info.version = 1;
  info.videoCodecs = std::move(codecs);
  return info;
}

// The device and session stay absent unless passed. Passing "" for the device makes it present and
// empty, a different state from leaving it out.
KivSessionState sessionState(KivSessionState::Kind kind, std::string host,
                             std::optional<std::string> device = {},
                             std::optional<Uuid> session = {}) {
  KivSessionState state;
  state.kind = kind;
  state.hostName = std::move(host);
  state.deviceName = std::move(device);
  state.sessionID = session;
  return state;
}

TEST(HelloRecords, ClientInfoGoldenJson) {
  // The initialisers are positional and follow the key order of fullJson. A field inserted in the
  // middle of the record shifts each value after it.
  KivClientInfo full{
      "Anna's iPhone", 1, true, std::vector<std::string>{"hevc"}, false, true, true, "2.1", "57"};
  const std::string fullJson =
      "{\"name\":\"Anna's "
      "iPhone\",\"version\":1,\"separateCursor\":true,\"videoCodecs\":[\"hevc\"],"
      "\"cursorShapes\":false,\"sessionHandoff\":true,\"wakesMac\":true,\"appVersion\":\"2.1\","
      "\"appBuild\":\"57\"}";
  // This compares whole text, so key order and spacing are fixed along with the values.
  EXPECT_EQ(encodeJson(full), fullJson);
  json::JsonReader reader;
  EXPECT_EQ(decodeJson<KivClientInfo>(reader, fullJson), full);

  // Only name and version: every capability absent, and written back so.
  const auto minimal = decodeJson<KivClientInfo>(reader, "{\"version\":1,\"name\":\"P\"}");
  // The input put version before name, yet the text written back starts with name: the output
  // order does not depend on the input order.
  EXPECT_EQ(minimal, clientInfo("P"));
  EXPECT_FALSE(minimal.separateCursor);
  EXPECT_FALSE(minimal.videoCodecs);
  EXPECT_EQ(encodeJson(minimal), "{\"name\":\"P\",\"version\":1}");
}

// A null capability decodes as absent and therefore vanishes when written back, while [] survives
// as a present, empty list. The unknown futureField is passed over together with its nested
// content.
TEST(HelloRecords, NullCapabilitiesAreAbsentAndEmptyListIsNot) {
  json::JsonReader reader;
  const auto info = decodeJson<KivClientInfo>(
      reader,
      "{\"name\":\"P\",\"version\":1,\"separateCursor\":null,\"videoCodecs\":[],"
      "\"cursorShapes\":null,\"sessionHandoff\":null,\"wakesMac\":null,\"appVersion\":null,"
      "\"appBuild\":null,\"futureField\":{\"x\":[1,2]}}");
  EXPECT_EQ(info, clientInfo("P", std::vector<std::string>{}));
  EXPECT_EQ(encodeJson(info), "{\"name\":\"P\",\"version\":1,\"videoCodecs\":[]}");
}

TEST(HelloRecords, ClientInfoRefusals) {
  json::JsonReader reader;
  const char* rejected[] = {
      "{\"name\":\"P\"}",                                     // version missing
      "{\"name\":null,\"version\":1}",                        // name null
      "{\"name\":\"P\",\"version\":1,\"separateCursor\":1}",  // 1 is not a Boolean
      "{\"name\":\"P\",\"version\":1,\"videoCodecs\":\"hevc\"}",
      "{\"name\":\"P\",\"version\":1,\"videoCodecs\":[null]}",
      "{\"name\":\"P\",\"version\":1.5}",
  };
  for (const char* text : rejected) {
    EXPECT_THROW(decodeJson<KivClientInfo>(reader, text), KivProtocolException) << text;
  }
}

TEST(HelloRecords, SessionStateGoldenJson) {
  json::JsonReader reader;
  const auto busy =
      sessionState(KivSessionState::Kind::busy, "Studio Mac", "Anna's iPhone", kSession);
  const std::string busyJson =
      "{\"kind\":\"busy\",\"hostName\":\"Studio Mac\",\"deviceName\":\"Anna's iPhone\","
      "\"sessionID\":\"0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\"}";
  EXPECT_EQ(encodeJson(busy), busyJson);
  EXPECT_EQ(decodeJson<KivSessionState>(reader, busyJson), busy);

  // With no device and no session, both keys are left out instead of being written as null.
  const auto active = sessionState(KivSessionState::Kind::active, "Studio Mac");
  EXPECT_EQ(encodeJson(active), "{\"kind\":\"active\",\"hostName\":\"Studio Mac\"}");
  const auto moved = sessionState(KivSessionState::Kind::moved, "M", "Other");
  EXPECT_EQ(decodeJson<KivSessionState>(reader, encodeJson(moved)), moved);
}

TEST(HelloRecords, SessionKindMatchesRawValuesExactly) {
  EXPECT_EQ(kivSessionStateKindFromRawValue("moved"), KivSessionState::Kind::moved);
  EXPECT_EQ(rawValue(KivSessionState::Kind::busy), "busy");
  json::JsonReader reader;
  // The entries that are texts bring their own quotes, so 1 and null go into the JSON as a bare
  // number and a bare null.
  for (const char* kind : {"\"Busy\"", "\"ACTIVE\"", "\"gone\"", "1", "null"}) {
    EXPECT_THROW(decodeJson<KivSessionState>(
                     reader, std::string("{\"kind\":") + kind + ",\"hostName\":\"M\"}"),
                 KivProtocolException)
        << kind;
  }
}

TEST(HelloRecords, TextsCompareByCanonicalEquivalence) {
  // "é" precomposed and as "e" with a combining accent.
  EXPECT_EQ(clientInfo("Ren\xC3\xA9"), clientInfo("Rene\xCC\x81"));
  // Only the spelling of the same character is ignored: a missing accent still makes the names
  // differ.
  EXPECT_NE(clientInfo("Rene"), clientInfo("Ren\xC3\xA9"));
  EXPECT_NE(clientInfo("P"), clientInfo("P", std::vector<std::string>{}));
  EXPECT_EQ(sessionState(KivSessionState::Kind::moved, "M", "Caf\xC3\xA9"),
            sessionState(KivSessionState::Kind::moved, "M", "Cafe\xCC\x81"));
  EXPECT_NE(sessionState(KivSessionState::Kind::moved, "M"),
            sessionState(KivSessionState::Kind::moved, "M", ""));
}

TEST(HelloRecords, ConnectionStateEquality) {
  EXPECT_EQ(KivConnectionState::failed("a"), KivConnectionState::failed("a"));
  EXPECT_NE(KivConnectionState::failed("a"), KivConnectionState::failed("b"));
  // An empty failure text does not make a failure equal to a disconnection, because the kind of
  // state counts too.
  EXPECT_NE(KivConnectionState::disconnected(), KivConnectionState::failed(""));
  EXPECT_EQ(KivConnectionState::connected(), KivConnectionState::connected());
  EXPECT_TRUE(KivConnectionState::failed("x").isFinal());
  EXPECT_FALSE(KivConnectionState::connecting().isFinal());
}

}  // namespace
}  // namespace kiv
