// The message envelope: every case's JSON form, the case table, and what
// decoding refuses.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/KivMessageCoding.h"

namespace kiv {
namespace {

// Dereferenced without a check while the program starts, so the literal must remain a valid UUID.
const Uuid kId = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
// Must spell the same identifier as kId, in upper case, because the golden comparison is byte for
// byte. The quotes are included so that it can be spliced in as a complete JSON value.
const std::string kIdText = "\"0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\"";

// Lets a row pass one case's struct directly; it converts to the Value parameter and is moved into
// the message.
KivMessage message(KivMessage::Value value) {
  return KivMessage{std::move(value)};
}

// Pairs a message with the exact bytes expected for it, so member order and the absence of spaces
// are part of the check.
struct GoldenRow {
  KivMessage message;
  std::string json;
};

// Needs at least one row for each message kind, because the round-trip test counts the distinct
// kinds it meets. A new kind therefore needs a row here, and a kind may have more than one, as
// input does.
std::vector<GoldenRow> goldenRows() {
  using M = KivMessage;
  std::vector<GoldenRow> rows;

  // The order in the JSON belongs to the encoder, not to these assignments: separateCursor is set
  // last here but written before videoCodecs. Optional members left unset, such as wakesMac, do
  // not appear at all.
  KivClientInfo hello;
  hello.name = "Phone";
  hello.version = 1;
  hello.videoCodecs = std::vector<std::string>{"hevc"};
  hello.separateCursor = true;
  rows.push_back({message(M::Hello{hello}),
                  "{\"hello\":{\"_0\":{\"name\":\"Phone\",\"version\":1,\"separateCursor\":true,"
                  "\"videoCodecs\":[\"hevc\"]}}}"});

  KivFrame frame;
  // Two bytes leave 16 bits for three characters: 63, 61 and 32 give '/', '9' and 'g', followed by
  // one pad character. The slash is written without a backslash.
  frame.jpeg = Bytes{0xFF, 0xD8};
  frame.width = 2;
  frame.height = 2;
  frame.sequence = 1;
  rows.push_back(
      {message(M::Frame{frame}),
       "{\"frame\":{\"_0\":{\"jpeg\":\"/9g=\",\"width\":2,\"height\":2,\"sequence\":1}}}"});

  KivCursorState cursor;
  cursor.streamID = kId;
  cursor.point = KivPoint{0.5, 0.5};
  cursor.acknowledgedMove = 4;
  rows.push_back({message(M::Cursor{cursor}),
                  "{\"cursor\":{\"_0\":{\"streamID\":" + kIdText +
                      ",\"point\":{\"x\":0.5,\"y\":0.5},\"acknowledgedMove\":4}}}"});

  // A case without values is written as an empty object, not as null or a bare name. The input's
  // own envelope sits inside the message's "_0".
  rows.push_back({message(M::Input{KivInput{KivInput::ReleaseKeys{}}}),
                  "{\"input\":{\"_0\":{\"releaseKeys\":{}}}}"});
  // Values with labels use those labels as member names, where an unlabelled value would be "_0".
  rows.push_back({message(M::Input{KivInput{KivInput::MoveTracked{kId, 9, 0.25, -0.5}}}),
                  "{\"input\":{\"_0\":{\"moveTracked\":{\"streamID\":" + kIdText +
                      ",\"sequence\":9,\"dx\":0.25,\"dy\":-0.5}}}}"});

  rows.push_back({message(M::Viewport{KivViewportRequest{KivRect{0, 0, 1, 1}, 1920, 1920}}),
                  "{\"viewport\":{\"_0\":{\"region\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},"
                  "\"pixelWidth\":1920,\"pixelHeight\":1920}}}"});
  // The largest 32-bit value. The failure table holds its neighbour 4294967296, which must be
  // refused.
  rows.push_back(
      {message(M::SelectDisplay{4294967295u}), "{\"selectDisplay\":{\"_0\":4294967295}}"});

  // The permissions and controlEnabled are not set here, yet appear as false. Plain Booleans are
  // written at their default, unlike optional members, which are left out.
  KivHostStatus status;
  status.hostName = "Mac";
  status.streaming = true;
  status.message = "Sharing.";
  status.selectedDisplayID = 2;
  rows.push_back({message(M::Status{status}),
                  "{\"status\":{\"_0\":{\"hostName\":\"Mac\",\"screenPermission\":false,"
                  "\"controlPermission\":false,\"streaming\":true,\"controlEnabled\":false,"
                  "\"message\":\"Sharing.\",\"selectedDisplayID\":2}}}"});

  KivSessionState session;
  session.kind = KivSessionState::Kind::busy;
  session.hostName = "Mac";
  session.deviceName = "Other";
  session.sessionID = kId;
  rows.push_back({message(M::SessionState{session}),
                  "{\"sessionState\":{\"_0\":{\"kind\":\"busy\",\"hostName\":\"Mac\","
                  "\"deviceName\":\"Other\",\"sessionID\":" +
                      kIdText + "}}}"});
  // The identifier carries a label, so there is no "_0" in this form.
  rows.push_back({message(M::TakeOverSession{kId}),
                  "{\"takeOverSession\":{\"expectedSessionID\":" + kIdText + "}}"});

  KivDictationStatus dictation;
  dictation.sessionID = kId;
  dictation.phase = KivDictationStatus::Phase::active;
  dictation.mode = KivDictationMode::liveReplacement;
  dictation.message = "Listening.";
  dictation.revision = 3;
  rows.push_back({message(M::DictationStatus{dictation}),
                  "{\"dictationStatus\":{\"_0\":{\"sessionID\":" + kIdText +
                      ",\"phase\":\"active\",\"mode\":\"liveReplacement\",\"message\":"
                      "\"Listening.\",\"revision\":3}}}"});

  // Covers escaping through the whole message path: the quotes gain a backslash, while the slash
  // and the accented letter are written as they are.
  rows.push_back({message(M::TextRequest{KivTextRequest{kId, "héllo \"/\"", true}}),
                  "{\"textRequest\":{\"_0\":{\"id\":" + kIdText +
                      ",\"text\":\"héllo \\\"/\\\"\",\"submit\":true}}}"});
  rows.push_back(
      {message(M::TextResult{KivTextResult{kId, true, "Text forwarded to the X server."}}),
       "{\"textResult\":{\"_0\":{\"id\":" + kIdText +
           ",\"forwarded\":true,\"message\":\"Text forwarded to the X server.\"}}}"});
  rows.push_back({message(M::KeyRequest{KivKeyRequest{kId, KivKey::commandC}}),
                  "{\"keyRequest\":{\"_0\":{\"id\":" + kIdText + ",\"key\":\"commandC\"}}}"});
  rows.push_back({message(M::KeyResult{KivKeyResult{kId, false}}),
                  "{\"keyResult\":{\"_0\":{\"id\":" + kIdText + ",\"forwarded\":false}}}"});
  rows.push_back(
      {message(M::RequestAppCatalog{kId}), "{\"requestAppCatalog\":{\"id\":" + kIdText + "}}"});
  rows.push_back(
      {message(M::AppCatalog{KivAppCatalog{kId, {KivInstalledApp{"com.apple.Safari", "Safari"}}}}),
       "{\"appCatalog\":{\"_0\":{\"requestID\":" + kIdText +
           ",\"apps\":[{\"bundleID\":\"com.apple.Safari\",\"name\":\"Safari\"}]}}}"});
  rows.push_back({message(M::RequestAppIcon{"org.gnome.Calculator"}),
                  "{\"requestAppIcon\":{\"bundleID\":\"org.gnome.Calculator\"}}"});
  // Three bytes fill one base64 group exactly: 1, 2, 3 split into 0, 16, 8 and 3, which is "AQID"
  // without padding.
  rows.push_back({message(M::AppIcon{KivAppIcon{"a.b", Bytes{1, 2, 3}}}),
                  "{\"appIcon\":{\"_0\":{\"bundleID\":\"a.b\",\"png\":\"AQID\"}}}"});
  rows.push_back({message(M::Ping{42}), "{\"ping\":{\"_0\":42}}"});
  rows.push_back(
      {message(M::Pong{18446744073709551615ull}), "{\"pong\":{\"_0\":18446744073709551615}}"});

  // The codec, isKeyFrame and parameterSets are left at their defaults and must still be written,
  // the empty list as [] and not omitted.
  KivVideoFrame video;
  video.streamID = kId;
  video.sequence = 2;
  video.data = Bytes{0, 0, 0, 2, 1, 2};
  video.width = 4;
  video.height = 4;
  video.canvasWidth = 8;
  video.canvasHeight = 8;
  video.region = KivRect{0, 0, 0.5, 0.5};
  rows.push_back({message(M::VideoFrame{video}),
                  "{\"videoFrame\":{\"_0\":{\"codec\":\"hevc\",\"streamID\":" + kIdText +
                      ",\"sequence\":2,\"isKeyFrame\":false,\"parameterSets\":[],\"data\":"
                      "\"AAAAAgEC\",\"width\":4,\"height\":4,\"canvasWidth\":8,\"canvasHeight\":8,"
                      "\"region\":{\"x\":0,\"y\":0,\"width\":0.5,\"height\":0.5}}}}"});
  rows.push_back({message(M::FrameReceipt{KivFrameReceipt{kId, 2}}),
                  "{\"frameReceipt\":{\"_0\":{\"streamID\":" + kIdText + ",\"sequence\":2}}}"});
  rows.push_back(
      {message(M::RequestKeyFrame{kId}), "{\"requestKeyFrame\":{\"streamID\":" + kIdText + "}}"});
  // The id of 0 and the hotspot of 0 are ordinary values and must be written, not taken for absent
  // ones.
  rows.push_back({message(M::CursorShape{KivCursorShape{0, Bytes{0x89}, 0, 1}}),
                  "{\"cursorShape\":{\"_0\":{\"id\":0,\"png\":\"iQ==\",\"hotspotX\":0,"
                  "\"hotspotY\":1}}}"});
  rows.push_back({message(M::SetPivraOnly{true}), "{\"setPivraOnly\":{\"_0\":true}}"});
  rows.push_back(
      {message(M::MacAction{KivMacAction::windowLeft}), "{\"macAction\":{\"_0\":\"windowLeft\"}}"});
  return rows;
}

TEST(Message, EveryCaseHasItsGoldenJsonAndRoundTrips) {
  json::JsonReader reader;
  std::set<KivMessageKind> kinds;
  for (const GoldenRow& row : goldenRows()) {
    const std::string name(caseName(row.message));
    kinds.insert(row.message.kind());
    EXPECT_EQ(encode(row.message), row.json) << name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It ties the name from the case table to the key that the encoder writes.
    EXPECT_EQ(row.json.rfind("{\"" + name + "\":", 0), 0u) << name;
    const KivMessage decoded = decodeMessage(reader, row.json);
    EXPECT_EQ(decoded.kind(), row.message.kind()) << name;
    // Encoding the decoded message again stands in for comparing the two messages field by field:
    // a value lost or changed in decoding would show up as different bytes.
    EXPECT_EQ(encode(decoded), row.json) << name;
  }
  // The set drops repeated kinds, so the sizes agree only if the golden rows cover each kind.
  EXPECT_EQ(kinds.size(), kKivMessageKindCount);
}

TEST(Message, EncodeIntoAppendsAfterAPrefix) {
  // The four zero bytes must still be there afterwards, so a caller can reserve room at the front.
  // They are compared too, since std::string does not end at a NUL.
  std::string out(4, '\0');
  encodeInto(out, message(KivMessage::Ping{7}));
  EXPECT_EQ(out, std::string(4, '\0') + "{\"ping\":{\"_0\":7}}");
}

TEST(Message, DecodingFollowsTheEnvelopeRules) {
  json::JsonReader reader;
  // Unknown members are passed over at the top level and inside the case object.
  auto ping = decodeMessage(reader, "{\"zap\":[{}],\"ping\":{\"_0\":5,\"extra\":null}}");
  // Stops the test if the kind is wrong, because the next line dereferences what get returns for
  // this case.
  ASSERT_TRUE(ping.is<KivMessage::Ping>());
  EXPECT_EQ(ping.get<KivMessage::Ping>()->value, 5u);
  // So are many of them, whose names are then checked all at once.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "\"u" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The same twenty names appear in the outer and the inner object. That is allowed, because names
  // must be unique within one object and not across levels.
  auto manyPing = decodeMessage(reader, "{" + many + "\"ping\":{" + many + "\"_0\":6}}");
  ASSERT_TRUE(manyPing.is<KivMessage::Ping>());
  EXPECT_EQ(manyPing.get<KivMessage::Ping>()->value, 6u);
  // A case without values takes any members.
  auto release = decodeMessage(reader, "{\"input\":{\"_0\":{\"releaseKeys\":{\"a\":[1]}}}}");
  // The members inside releaseKeys are passed over like unknown ones, but the value still has to
  // be an object: the failure table refuses null and an array in its place.
  ASSERT_TRUE(release.is<KivMessage::Input>());
  EXPECT_TRUE(
      std::holds_alternative<KivInput::ReleaseKeys>(release.get<KivMessage::Input>()->input.value));
  // Identifiers read in either case.
  auto takeOver = decodeMessage(
      reader,
      "{\"takeOverSession\":{\"expectedSessionID\":\"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9\"}}");
  EXPECT_EQ(takeOver.get<KivMessage::TakeOverSession>()->expectedSessionID, kId);
  // A hello of name and version only offers nothing.
  auto hello = decodeMessage(reader,
                             "{\"hello\":{\"_0\":{\"name\":\"P\",\"version\":1,"
                             "\"wakesMac\":null}}}");
  // Refers into the decoded message, so hello must outlive it.
  const KivClientInfo& info = hello.get<KivMessage::Hello>()->clientInfo;
  for (KivCapability capability :
       {KivCapability::separateCursor, KivCapability::sessionHandoff, KivCapability::cursorShapes,
        KivCapability::videoCodecs, KivCapability::hevc}) {
    EXPECT_FALSE(offersCapability(info, capability));
  }
  // For an optional member, null reads the same as absence. For a required one, such as the "_0"
  // of a ping, null is a failure.
  EXPECT_FALSE(info.wakesMac.has_value());
}

TEST(Message, DecodeFailures) {
  struct Row {
    const char* what;
    std::string text;
  };
  std::string manyMembers;  // enough that the names are checked all at once
  // Each member ends with a comma, so the block has to stand before another member. The row that
  // uses it repeats "u7" after the ping.
  for (int i = 0; i < 20; ++i) manyMembers += "\"u" + std::to_string(i) + "\":0,";
  // The envelope must hold exactly one known case. "Ping" with a capital is just an unknown
  // member, so that text has none, while ping beside pong has two. Unknown members are tolerated
  // but still have to be well formed and unique, which is why the duplicate "x" and the deep
  // nesting fail.
  const Row rows[] = {
      {"empty object", "{}"},
      {"only an unknown member", "{\"Ping\":{\"_0\":1}}"},
      {"two case members", "{\"ping\":{\"_0\":1},\"pong\":{\"_0\":1}}"},
      {"same case twice", "{\"ping\":{\"_0\":1},\"ping\":{\"_0\":1}}"},
      {"not an object", "[{\"ping\":{\"_0\":1}}]"},
      {"case object missing _0", "{\"ping\":{}}"},
      {"_0 null", "{\"ping\":{\"_0\":null}}"},
      {"case object a number", "{\"ping\":1}"},
      {"case object null", "{\"ping\":null}"},
      {"case object an array", "{\"ping\":[1]}"},
      {"ping -1", "{\"ping\":{\"_0\":-1}}"},
      {"ping 1.5", "{\"ping\":{\"_0\":1.5}}"},
      {"ping 2^64", "{\"ping\":{\"_0\":18446744073709551616}}"},
      {"ping as text", "{\"ping\":{\"_0\":\"1\"}}"},
      {"display id above 32 bits", "{\"selectDisplay\":{\"_0\":4294967296}}"},
      {"Boolean as 1", "{\"setPivraOnly\":{\"_0\":1}}"},
      {"releaseKeys null", "{\"input\":{\"_0\":{\"releaseKeys\":null}}}"},
      {"releaseKeys an array", "{\"input\":{\"_0\":{\"releaseKeys\":[]}}}"},
      {"bad identifier", "{\"requestKeyFrame\":{\"streamID\":\"0A1B2C3D\"}}"},
      {"label instead of _0", "{\"requestKeyFrame\":{\"_0\":" + kIdText + "}}"},
      {"unknown mac action", "{\"macAction\":{\"_0\":\"reboot\"}}"},
      {"bad base64", "{\"appIcon\":{\"_0\":{\"bundleID\":\"a\",\"png\":\"AQI\"}}}"},
      {"duplicate inner key", "{\"ping\":{\"_0\":1,\"_0\":2}}"},
      {"duplicate unknown key beside the case", "{\"x\":1,\"ping\":{\"_0\":1},\"x\":2}"},
      {"duplicate unknown inner key", "{\"ping\":{\"y\":1,\"_0\":1,\"y\":1}}"},
      {"duplicate unknown key among many", "{" + manyMembers + "\"ping\":{\"_0\":1},\"u7\":2}"},
      {"bad UTF-8", "{\"requestAppIcon\":{\"bundleID\":\"\xC3\"}}"},
      {"deep nesting",
       "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"ping\":{\"_0\":1}}"},
      {"trailing content", "{\"ping\":{\"_0\":1}}{}"},
      {"empty text", ""},
  };
  json::JsonReader reader;
  for (const Row& row : rows) {
    try {
      decodeMessage(reader, row.text);
      // Without this line a row that decodes without an exception would pass unnoticed.
      ADD_FAILURE() << row.what << " decoded";
    } catch (const KivProtocolException& error) {
      EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << row.what;
    }
  }
  // The key-count failure names itself.
  for (const char* text : {"{}", "{\"ping\":{\"_0\":1},\"pong\":{\"_0\":1}}"}) {
    try {
      decodeMessage(reader, text);
    } catch (const KivProtocolException& error) {
      // No key and two keys lead to the same detail. Both texts are also rows of the table above,
      // which already establishes that they throw, so this loop looks at the wording alone.
      EXPECT_EQ(error.detail, "Invalid number of keys found, expected one.");
    }
  }
  // The upper edge of the range: 2^64 - 1 decodes, while the row with 2^64 fails. It also shows
  // that the reader is still usable after all the failures.
  EXPECT_EQ(decodeMessage(reader, "{\"ping\":{\"_0\":18446744073709551615}}")
                .get<KivMessage::Ping>()
                ->value,
            18446744073709551615ull);
}

TEST(Message, DirectionAndCapabilityAreData) {
  struct Row {
    KivMessageKind kind;
    const char* name;
    KivMessageDirection direction;
    KivCapability needs;
  };
  using D = KivMessageDirection;
  using C = KivCapability;
  // The needs differ within the video messages: a videoFrame requires hevc itself, while the
  // receipt and the key frame request require only videoCodecs.
  const Row rows[] = {
      {KivMessageKind::hello, "hello", D::phoneToMac, C::none},
      {KivMessageKind::cursor, "cursor", D::macToPhone, C::separateCursor},
      {KivMessageKind::sessionState, "sessionState", D::macToPhone, C::sessionHandoff},
      {KivMessageKind::takeOverSession, "takeOverSession", D::phoneToMac, C::sessionHandoff},
      {KivMessageKind::ping, "ping", D::both, C::none},
      {KivMessageKind::pong, "pong", D::both, C::none},
      {KivMessageKind::videoFrame, "videoFrame", D::macToPhone, C::hevc},
      {KivMessageKind::frameReceipt, "frameReceipt", D::phoneToMac, C::videoCodecs},
      {KivMessageKind::requestKeyFrame, "requestKeyFrame", D::phoneToMac, C::videoCodecs},
      {KivMessageKind::cursorShape, "cursorShape", D::macToPhone, C::cursorShapes},
      {KivMessageKind::macAction, "macAction", D::phoneToMac, C::none},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(caseName(row.kind), row.name);
    EXPECT_EQ(messageDirection(row.kind), row.direction) << row.name;
    EXPECT_EQ(requiredCapability(row.kind), row.needs) << row.name;
  }
  int macSends = 0, phoneSends = 0;
  for (std::size_t i = 0; i < kKivMessageKindCount; ++i) {
    // The cast relies on the kinds being numbered from 0 without gaps up to the count.
    const auto kind = static_cast<KivMessageKind>(i);
    // Adds 1 for a kind that only one side sends. Ping and pong go both ways and are counted in
    // neither sum, so 11 and 13 together with those two make the 26 kinds of the golden rows. A
    // new one-way kind changes one of the expected totals.
    macSends += isSentByMac(kind) && !isSentByPhone(kind);
    phoneSends += isSentByPhone(kind) && !isSentByMac(kind);
  }
  EXPECT_EQ(macSends, 11);
  EXPECT_EQ(phoneSends, 13);

  // Only the tracked and absolute moves of all inputs need the separate cursor.
  EXPECT_EQ(requiredCapability(message(KivMessage::Input{KivInput{KivInput::MoveAbsolute{}}})),
            C::separateCursor);
  // The overload for a whole message looks at which input it carries. The kind alone could not
  // decide this, because each of these messages has the kind input.
  EXPECT_EQ(requiredCapability(message(KivMessage::Input{KivInput{KivInput::MoveTracked{}}})),
            C::separateCursor);
  EXPECT_EQ(requiredCapability(message(KivMessage::Input{KivInput{KivInput::Move{}}})), C::none);
}

TEST(Message, CapabilitiesAreOfferedOnlyByTrueOrPresence) {
  KivClientInfo info;
  // A value of false is present but offers nothing, so for this member presence alone is not
  // enough.
  info.separateCursor = false;
  EXPECT_FALSE(offersCapability(info, KivCapability::separateCursor));
  info.separateCursor = true;
  EXPECT_TRUE(offersCapability(info, KivCapability::separateCursor));
  // For the codec list presence does count: an empty list offers videoCodecs, but hevc has to be
  // named in it.
  info.videoCodecs = std::vector<std::string>{};
  EXPECT_TRUE(offersCapability(info, KivCapability::videoCodecs));
  EXPECT_FALSE(offersCapability(info, KivCapability::hevc));
  // Placing "hevc" second shows that the whole list is searched and not just its first entry.
  info.videoCodecs = std::vector<std::string>{"av1", "hevc"};
  EXPECT_TRUE(offersCapability(info, KivCapability::hevc));
  EXPECT_TRUE(offersCapability(info, KivCapability::none));
}

}  // namespace
}  // namespace kiv
