// The computer's status record, its routes and displays, and the computer actions: exact JSON,
// optional fields, what decoding refuses, equality and hashing.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json/JsonReader.h"
#include "protocol/KivHostStatusRecords.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivProtocolError.h"
#include "protocol/Uuid.h"

namespace kiv {
namespace {

const std::string kStreamText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Each call has its own reader, so nothing carries over from an earlier decode, and a refusal
// reaches the caller as an exception.
template <class T>
T decode(std::string_view text) {
  json::JsonReader reader;
  return decodeJson<T>(reader, text);
}

// Turns a refusal into false so that tables of rows can be checked in a loop. The error kind is
// checked with a non-fatal expectation, so a wrong kind is reported and the loop goes on. An
// exception of another type is not caught here and fails the test.
template <class T>
bool decodes(std::string_view text) {
  try {
    decode<T>(text);
    return true;
  } catch (const KivProtocolException& error) {
    EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << text;
    return false;
  }
}

// The closing brace must remain the last character, because several tests remove it with pop_back
// to append members. The key order must equal the encoder's, since this text is also compared with
// encoded output.
const std::string kSixKeys =
    R"({"hostName":"Studio","screenPermission":true,"controlPermission":false,)"
    R"("streaming":true,"controlEnabled":false,"message":"Sharing is off."})";

// The value behind kFullJson: the two have to change together. updatingViewport and pivraOnly are
// set to false on purpose, which shows that a present false is written and not treated as absent.
KivHostStatus fullStatus() {
  KivHostStatus s;
  s.hostName = "Studio";
  s.screenPermission = true;
  s.controlPermission = true;
  s.streaming = true;
  s.controlEnabled = true;
  s.message = "Streaming.";
  s.updatingViewport = false;
  s.liveDictationAvailable = true;
  s.pointerHoldAvailable = true;
  s.systemKeysAvailable = true;
  s.textAcknowledgmentsAvailable = true;
  s.inputError = "Key refused.";
  s.appShortcutsAvailable = true;
  // Parsed from lower case, while kFullJson holds the same identifier in upper case, so the
  // comparison also fixes the case used for writing.
  s.cursorStreamID = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  s.countedClicksAvailable = true;
  s.absolutePointerAvailable = true;
  s.doubleClickInterval = 0.5;
  s.videoCodecs = std::vector<std::string>{"hevc"};
  s.connectionRoutes =
      std::vector<KivConnectionRoute>{{"192.168.1.20", 51535}, {"studio.local", 51535}};
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number. A signed 32-bit field could not
  // hold it.
  s.displays =
      std::vector<KivDisplayInfo>{{1, "Built-in", 1512, 982}, {4294967295u, "Pivra", 960, 600}};
  s.selectedDisplayID = 4294967295u;
  s.appVersion = "1.2";
  s.appBuild = "45";
  s.keyAcknowledgmentsAvailable = true;
  s.magnifyAvailable = true;
  s.pivraOnly = false;
  s.asleep = true;
  s.macActions = std::vector<std::string>{"sleep", "windowLeft"};
  return s;
}

// Adjacent raw literals join into one line without any spacing. Splitting a literal elsewhere is
// harmless, but a space added inside one would break the exact comparison.
const std::string kFullJson =
    R"({"hostName":"Studio","screenPermission":true,"controlPermission":true,"streaming":true,)"
    R"("controlEnabled":true,"message":"Streaming.","updatingViewport":false,)"
    R"("liveDictationAvailable":true,"pointerHoldAvailable":true,"systemKeysAvailable":true,)"
    R"("textAcknowledgmentsAvailable":true,"inputError":"Key refused.",)"
    R"("appShortcutsAvailable":true,"cursorStreamID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
    R"("countedClicksAvailable":true,"absolutePointerAvailable":true,"doubleClickInterval":0.5,)"
    R"("videoCodecs":["hevc"],"connectionRoutes":[{"host":"192.168.1.20","port":51535},)"
    R"({"host":"studio.local","port":51535}],"displays":[{"id":1,"name":"Built-in",)"
    R"("width":1512,"height":982},{"id":4294967295,"name":"Pivra","width":960,"height":600}],)"
    R"("selectedDisplayID":4294967295,"appVersion":"1.2","appBuild":"45",)"
    R"("keyAcknowledgmentsAvailable":true,"magnifyAvailable":true,"pivraOnly":false,)"
    R"("asleep":true,"macActions":["sleep","windowLeft"]})";

// Encoding and decoding are checked separately against the same pair, so an error made alike in
// both directions cannot cancel itself out. A new optional field is covered here only once it is
// set in fullStatus and spelled out in kFullJson.
TEST(KivHostStatusJson, EveryFieldHasItsKeyAndForm) {
  EXPECT_EQ(encodeJson(fullStatus()), kFullJson);
  EXPECT_EQ(decode<KivHostStatus>(kFullJson), fullStatus());
}

TEST(KivHostStatusJson, SixRequiredKeysAloneLeaveEveryOptionalAbsent) {
  const auto status = decode<KivHostStatus>(kSixKeys);
  // controlPermission and controlEnabled are not set here although kSixKeys gives them as false,
  // so the equality also relies on false being their default.
  KivHostStatus expected;
  expected.hostName = "Studio";
  expected.screenPermission = true;
  expected.streaming = true;
  expected.message = "Sharing is off.";
  EXPECT_EQ(status, expected);
  EXPECT_EQ(encodeJson(status), kSixKeys);
  EXPECT_FALSE(status.pivraOnly.has_value());
  EXPECT_FALSE(status.cursorStreamID.has_value());
  EXPECT_FALSE(status.macActions.has_value());
}

// The fragments are searched for one by one, so their place in the text does not matter here.
// Decoding the text again shows that empty and false come back as present.
TEST(KivHostStatusJson, EmptyListsAndFalseFlagsAreWrittenNotDropped) {
  KivHostStatus status = decode<KivHostStatus>(kSixKeys);
  status.videoCodecs = std::vector<std::string>{};
  status.pivraOnly = false;
  status.displays = std::vector<KivDisplayInfo>{};
  const std::string json = encodeJson(status);
  EXPECT_NE(json.find(R"("videoCodecs":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("displays":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("pivraOnly":false)"), std::string::npos) << json;
  EXPECT_EQ(decode<KivHostStatus>(json), status);
}

TEST(KivHostStatusJson, NullOptionalsAndUnknownKeysAreAbsent) {
  std::string json = kSixKeys;
  // Drops the closing brace so that members can follow; the appended text ends with two braces,
  // one for futureFeature and one for the whole object.
  json.pop_back();
  json += R"(,"pivraOnly":null,"displays":null,"cursorStreamID":null,"futureFeature":{"x":[1]}})";
  EXPECT_EQ(decode<KivHostStatus>(json), decode<KivHostStatus>(kSixKeys));
}

TEST(KivHostStatusJson, DecodingRefusesMalformedStatuses) {
  // Puts one member at the end of an otherwise valid status, so that this member is the only
  // reason for a refusal. For example, "asleep":1 gives the six keys followed by ,"asleep":1 and
  // the brace.
  auto withMember = [](const std::string& member) {
    std::string json = kSixKeys;
    json.pop_back();
    return json + "," + member + "}";
  };
  struct Row {
    const char* what;
    std::string json;
  };
  // The first three rows are written in full because they change or omit a required member, which
  // appending cannot do. 4294967296 is 2^32, one more than the highest display number that
  // fullStatus uses. The last row repeats message, which kSixKeys already holds, so a second value
  // for a key is refused and does not replace the first.
  const Row rows[] = {
      {"message missing",
       R"({"hostName":"S","screenPermission":true,"controlPermission":true,"streaming":true,"controlEnabled":true})"},
      {"message null",
       R"({"hostName":"S","screenPermission":true,"controlPermission":true,"streaming":true,"controlEnabled":true,"message":null})"},
      {"streaming as text",
       R"({"hostName":"S","screenPermission":true,"controlPermission":true,"streaming":"true","controlEnabled":true,"message":""})"},
      {"flag as a number", withMember(R"("asleep":1)")},
      {"stream identifier malformed", withMember(R"("cursorStreamID":"E621E1F8")")},
      {"double-click interval as text", withMember(R"("doubleClickInterval":"0.5")")},
      {"selected display beyond 32 bits", withMember(R"("selectedDisplayID":4294967296)")},
      {"selected display negative", withMember(R"("selectedDisplayID":-1)")},
      {"codec list holds a number", withMember(R"("videoCodecs":[1])")},
      {"actions not a list", withMember(R"("macActions":"sleep")")},
      {"route without port", withMember(R"("connectionRoutes":[{"host":"10.0.0.2"}])")},
      {"display width fractional",
       withMember(R"("displays":[{"id":1,"name":"A","width":1.5,"height":2}])")},
      {"display without name", withMember(R"("displays":[{"id":1,"width":1,"height":2}])")},
      {"duplicate key", withMember(R"("message":"again")")},
  };
  for (const Row& row : rows) EXPECT_FALSE(decodes<KivHostStatus>(row.json)) << row.what;
}

TEST(KivConnectionRouteJson, PortIsAnUnsigned16BitNumber) {
  struct Row {
    std::string port;
    bool decodes;
  };
  // The ports are texts pasted into the JSON, which lets a row hold a quoted number or null. The
  // limit lies between 65535, which decodes, and 65536, which does not.
  const Row rows[] = {{"0", true},   {"51535", true}, {"65535", true},   {"65536", false},
                      {"-1", false}, {"1.5", false},  {"\"80\"", false}, {"null", false}};
  for (const Row& row : rows) {
    const std::string json = R"({"host":"fd7a:115c:a1e0::1","port":)" + row.port + "}";
    EXPECT_EQ(decodes<KivConnectionRoute>(json), row.decodes) << row.port;
  }
  EXPECT_EQ(encodeJson(KivConnectionRoute{"10.0.0.2", 65535}),
            R"({"host":"10.0.0.2","port":65535})");
}

TEST(KivHostStatusRecords, EqualityAndHashing) {
  KivHostStatus absent = decode<KivHostStatus>(kSixKeys);
  KivHostStatus offMode = absent;
  // Absent and false are different values, so setting the flag to false is enough to make the
  // records unequal.
  offMode.pivraOnly = false;
  EXPECT_NE(absent, offMode);
  KivHostStatus reordered = fullStatus();
  // The same routes in another order make a different status: lists compare by position.
  std::swap((*reordered.connectionRoutes)[0], (*reordered.connectionRoutes)[1]);
  EXPECT_NE(reordered, fullStatus());

  EXPECT_NE((KivDisplayInfo{1, "A", 10, 20}), (KivDisplayInfo{1, "A", 10, 21}));
  // Four entries leave three, because the first two are equal and hash alike. The third differs
  // from them in its port alone and is kept.
  const std::unordered_set<KivConnectionRoute> routes = {
      {"10.0.0.2", 51535}, {"10.0.0.2", 51535}, {"10.0.0.2", 51536}, {"studio.local", 51535}};
  EXPECT_EQ(routes.size(), 3u);
  const std::unordered_set<KivMacAction> actions = {KivMacAction::sleep, KivMacAction::sleep,
                                                    KivMacAction::windowFill};
  EXPECT_EQ(actions.size(), 2u);
}

TEST(KivMacAction, RawValuesAndTheListOfAllCases) {
  const std::vector<std::string> names = {"sleep", "windowLeft", "windowRight", "windowFill",
                                          "windowCenter"};
  // Stops the test on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(kAllKivMacActions.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Ties the list to the numeric values of the enumeration, so inserting or moving a case in
    // only one of them fails here.
    EXPECT_EQ(static_cast<std::size_t>(kAllKivMacActions[i]), i);
    EXPECT_EQ(rawValue(kAllKivMacActions[i]), names[i]);
    EXPECT_EQ(encodeJson(kAllKivMacActions[i]), "\"" + names[i] + "\"");
    EXPECT_EQ(decode<KivMacAction>("\"" + names[i] + "\""), kAllKivMacActions[i]);
  }
  // The entries contain their own JSON quotes. The bare 0 shows that a case is not accepted by its
  // number, even though sleep has the value 0.
  for (const char* bad :
       {R"("WindowFill")", R"("windowfill")", R"("maximize")", R"("")", "0", "null"}) {
    EXPECT_FALSE(decodes<KivMacAction>(bad)) << bad;
  }
  EXPECT_EQ(kivMacActionFromRawValue("Sleep"), std::nullopt);
}

}  // namespace
}  // namespace kiv
