// Live dictation records: the exact JSON of commands, updates and statuses, what decoding
// refuses, and equality.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/JsonReader.h"
#include "protocol/KivDictationRecords.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivProtocolError.h"
#include "protocol/Uuid.h"

namespace kiv {
namespace {

// Tests compare encoded JSON with this text character by character, so it stays in the upper-case
// form the encoder writes. Lower-case digits here would break those comparisons even if they parse
// to the same id.
const std::string kSessionText = "0F2A9C44-7B1D-4E8A-A0C3-5D6E7F809122";
// The same id as a quoted JSON string, ready to splice between raw string pieces. It is built from
// the constant above and used by kUpdateJson below, so the three must keep this order: globals in
// one source file are initialized top to bottom.
const std::string kS = "\"" + kSessionText + "\"";
// Dereferenced without a check, so the text above must stay a valid UUID.
const Uuid kSession = *Uuid::parse(kSessionText);

template <class T>
T decode(std::string_view text) {
  // A new reader for each call, so no state from one decoding can reach the next.
  json::JsonReader reader;
  return decodeJson<T>(reader, text);
}

// The detail of the decoding failure, or "decoded" when the text decodes.
template <class T>
std::string failureOf(std::string_view text) {
  // Only protocol exceptions are caught; any other exception leaves the helper and fails the
  // calling test. The error kind is checked here, so callers only need to look at the returned
  // detail.
  try {
    decode<T>(text);
  } catch (const KivProtocolException& error) {
    EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << text;
    return error.detail;
  }
  return "decoded";
}

// Must agree field by field with kUpdateJson, which spells out the same record as text.
KivDictationUpdate sampleUpdate() {
  return {kSession, 3, "hello wor", "hello ", false};
}

// Members stand in the order the encoder writes them, since the comparison is on text. Decoding
// does not depend on that order, as a later test shows.
const std::string kUpdateJson = R"({"sessionID":)" + kS +
                                R"(,"revision":3,"text":"hello wor","finalizedText":"hello ",)"
                                R"("isFinal":false})";

TEST(KivDictationJson, CommandsEncodeToTheirWireFormAndDecodeBack) {
  struct Row {
    const char* what;
    KivDictationCommand command;
    std::string json;
  };
  // The label in the first column is also the expected caseName, so it can't be reworded freely
  // like the labels of the other tables.
  const Row rows[] = {
      {"begin", {KivDictationCommand::Begin{kSession}}, R"({"begin":{"_0":)" + kS + "}}"},
      {"update",
       {KivDictationCommand::Update{sampleUpdate()}},
       R"({"update":{"_0":)" + kUpdateJson + "}}"},
      {"end", {KivDictationCommand::End{kSession}}, R"({"end":{"_0":)" + kS + "}}"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encodeJson(row.command), row.json) << row.what;
    EXPECT_EQ(caseName(row.command), row.what);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in an inner block, and
    // the value is needed afterwards.
    KivDictationCommand decoded;
    ASSERT_NO_THROW(decoded = decode<KivDictationCommand>(row.json)) << row.what;
    EXPECT_EQ(decoded, row.command) << row.what;
  }
}

// An absent mode is left out of the text altogether, not written as null. An empty message and a
// revision of 0 are still written.
TEST(KivDictationJson, StatusesEncodeModeOnlyWhenPresent) {
  struct Row {
    const char* what;
    KivDictationStatus status;
    std::string json;
  };
  using Phase = KivDictationStatus::Phase;
  const Row rows[] = {
      {"active with mode",
       {kSession, Phase::active, KivDictationMode::liveReplacement,
        "Typing on your computer as you speak.", 4},
       R"({"sessionID":)" + kS +
           R"(,"phase":"active","mode":"liveReplacement","message":"Typing on your computer as you speak.","revision":4})"},
      {"ended without mode",
       {kSession, Phase::ended, std::nullopt, "Dictation stopped.", 0},
       R"({"sessionID":)" + kS +
           R"(,"phase":"ended","message":"Dictation stopped.","revision":0})"},
      {"failed, finalizedOnly",
       {kSession, Phase::failed, KivDictationMode::finalizedOnly, "", 9},
       R"({"sessionID":)" + kS +
           R"(,"phase":"failed","mode":"finalizedOnly","message":"","revision":9})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encodeJson(row.status), row.json) << row.what;
    KivDictationStatus decoded;
    ASSERT_NO_THROW(decoded = decode<KivDictationStatus>(row.json)) << row.what;
    EXPECT_EQ(decoded, row.status) << row.what;
  }
}

// Reading is looser than writing: null is accepted for the optional mode, unknown members are
// skipped whatever their type, and members may come in any order. The negative revision shows that
// decoding sets no lower bound of 0.
TEST(KivDictationJson, DecodingReadsNullModeAsAbsentAndIgnoresExtraMembers) {
  const auto status = decode<KivDictationStatus>(
      R"({"sessionID":)" + kS +
      R"(,"phase":"ended","mode":null,"message":"Dictation stopped.","revision":0,"x":[1]})");
  EXPECT_EQ(status.mode, std::nullopt);
  EXPECT_EQ(status.phase, KivDictationStatus::Phase::ended);

  const auto update = decode<KivDictationUpdate>(
      R"({"isFinal":true,"extra":{"a":1},"finalizedText":"","text":"","revision":-2,"sessionID":)" +
      kS + "}");
  EXPECT_EQ(update, (KivDictationUpdate{kSession, -2, "", "", true}));
}

// Each row departs from a valid record in one way, so a refusal points at that one rule. The flag
// picks the record type to decode, as both kinds share the table.
TEST(KivDictationJson, DecodingRefusesMalformedRecords) {
  const std::string statusHead = R"({"sessionID":)" + kS + ",";
  struct Row {
    const char* what;
    std::string json;
    bool isStatus;
  };
  // Null is refused for a required member such as text, though mode accepts it. The malformed
  // session has 11 digits in its last group instead of 12.
  const Row rows[] = {
      {"update without isFinal",
       R"({"sessionID":)" + kS + R"(,"revision":3,"text":"a","finalizedText":""})", false},
      {"update with null text",
       R"({"sessionID":)" + kS + R"(,"revision":3,"text":null,"finalizedText":"","isFinal":false})",
       false},
      {"update with fractional revision",
       R"({"sessionID":)" + kS +
           R"(,"revision":3.5,"text":"a","finalizedText":"","isFinal":false})",
       false},
      {"update with a malformed session",
       R"({"sessionID":"0F2A9C44-7B1D-4E8A-A0C3-5D6E7F80912","revision":3,"text":"a","finalizedText":"","isFinal":false})",
       false},
      {"phase with a capital", statusHead + R"("phase":"Active","message":"","revision":0})", true},
      {"unknown phase", statusHead + R"("phase":"paused","message":"","revision":0})", true},
      {"unknown mode", statusHead + R"("phase":"active","mode":"live","message":"","revision":0})",
       true},
      {"status without message", statusHead + R"("phase":"ended","revision":0})", true},
      {"status without revision", statusHead + R"("phase":"ended","message":""})", true},
      {"status without session", R"({"phase":"ended","message":"","revision":0})", true},
  };
  for (const Row& row : rows) {
    const std::string detail = row.isStatus ? failureOf<KivDictationStatus>(row.json)
                                            : failureOf<KivDictationUpdate>(row.json);
    EXPECT_NE(detail, "decoded") << row.what;
  }
}

// A command is an object with one known case name as key and the value under "_0". Wrong numbers
// of case names share one error text; a bad value under a single case only has to fail.
TEST(KivDictationJson, CommandsNeedExactlyOneCaseWithItsValue) {
  // "Begin" with a capital is not a known name, so that object counts as having no case, just like
  // the empty one. The third has two.
  const std::string keyCount[] = {
      R"({})",
      R"({"Begin":{"_0":)" + kS + "}}",
      R"({"begin":{"_0":)" + kS + R"(},"end":{"_0":)" + kS + "}}",
  };
  for (const std::string& json : keyCount) {
    EXPECT_NE(failureOf<KivDictationCommand>(json).find(kKeyCountError), std::string::npos) << json;
  }
  // The last two rows differ: one puts an id string where the update object belongs, the other
  // puts a member directly under the case name, without "_0".
  const std::string malformed[] = {
      R"({"begin":{}})",
      R"({"begin":{"_0":null}})",
      R"({"begin":null})",
      R"({"end":{"_0":"not a uuid"}})",
      R"({"update":{"_0":)" + kS + "}}",
      R"({"update":{"sessionID":)" + kS + "}}",
  };
  for (const std::string& json : malformed) {
    EXPECT_NE(failureOf<KivDictationCommand>(json), "decoded") << json;
  }
  // Unknown keys do not count as cases: "note" beside "end" still leaves exactly one, and "why"
  // beside "_0" is skipped.
  const auto withExtra =
      decode<KivDictationCommand>(R"({"note":1,"end":{"_0":)" + kS + R"(,"why":"done"}})");
  EXPECT_EQ(withExtra, KivDictationCommand{KivDictationCommand::End{kSession}});
}

// Copies of one base value are changed in a single field at a time, so an inequality can only come
// from that field.
TEST(KivDictationRecords, EqualityComparesEveryField) {
  using Phase = KivDictationStatus::Phase;
  const KivDictationStatus base{kSession, Phase::active, KivDictationMode::liveReplacement, "m", 1};
  KivDictationStatus otherRevision = base;
  otherRevision.revision = 2;
  KivDictationStatus noMode = base;
  noMode.mode.reset();
  EXPECT_NE(base, otherRevision);
  EXPECT_NE(base, noMode);
  EXPECT_EQ(base, KivDictationStatus(base));
  EXPECT_EQ(sampleUpdate(), sampleUpdate());
  KivDictationUpdate finalUpdate = sampleUpdate();
  finalUpdate.isFinal = true;
  EXPECT_NE(sampleUpdate(), finalUpdate);
}

// Names are checked in both directions, and matching is case-sensitive: a capital first letter
// gives nullopt rather than an exception.
TEST(KivDictationEnumerations, RawValuesAreTheCaseNamesExactly) {
  using Phase = KivDictationStatus::Phase;
  const std::pair<Phase, const char*> phases[] = {
      {Phase::active, "active"}, {Phase::ended, "ended"}, {Phase::failed, "failed"}};
  for (const auto& [phase, raw] : phases) {
    EXPECT_EQ(rawValue(phase), raw);
    EXPECT_EQ(kivDictationPhaseFromRawValue(raw), phase);
  }
  EXPECT_EQ(rawValue(KivDictationMode::liveReplacement), "liveReplacement");
  EXPECT_EQ(rawValue(KivDictationMode::finalizedOnly), "finalizedOnly");
  EXPECT_EQ(kivDictationModeFromRawValue("finalizedOnly"), KivDictationMode::finalizedOnly);
  EXPECT_EQ(kivDictationModeFromRawValue("LiveReplacement"), std::nullopt);
  EXPECT_EQ(kivDictationPhaseFromRawValue("Ended"), std::nullopt);
}

}  // namespace
}  // namespace kiv
