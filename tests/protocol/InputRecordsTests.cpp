// The phone's inputs and the key enumerations: their exact JSON, what decoding accepts and
// refuses, and the key-code table.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/json/JsonReader.h"
#include "protocol/KivInputRecords.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivProtocolError.h"
#include "protocol/Uuid.h"

namespace kiv {
namespace {

const std::string kStreamText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string kSessionText = "0F2A9C44-7B1D-4E8A-A0C3-5D6E7F809122";
// Parsed from the text above it, and namespace-scope objects in one file are initialised in order,
// so the text must stay declared first.
const Uuid kStream = *Uuid::parse(kStreamText);
const Uuid kSession = *Uuid::parse(kSessionText);

// Uses a new reader for each text, so a refused input cannot influence the next one.
KivInput decodeInput(std::string_view text) {
  json::JsonReader reader;
  return decodeJson<KivInput>(reader, text);
}

// The detail of the decoding failure, or "decoded" when the text decodes.
std::string failureOf(std::string_view text) {
  try {
    // The decoded value is dropped; only whether decoding throws matters here.
    decodeInput(text);
  } catch (const KivProtocolException& error) {
    EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << text;
    return error.detail;
  }
  // Callers compare against this exact word to recognise success, so no failure detail may have
  // the same text.
  return "decoded";
}

// Pairs an input with the one text it must encode to; what only labels the row in failure
// messages.
struct GoldenRow {
  const char* what;
  KivInput input;
  std::string json;
};

// Builds the table shared by the round-trip test and the case-name test. Each alternative of the
// input needs at least one row; keyboardState and dictation have several, for different list
// lengths and for the three commands.
std::vector<GoldenRow> goldenInputs() {
  using I = KivInput;
  // The identifiers get their JSON quotes here, so the rows can splice them in as complete values.
  const std::string s = "\"" + kStreamText + "\"";
  const std::string d = "\"" + kSessionText + "\"";
  KivDictationUpdate update{kSession, 3, "hello wor", "hello ", false};
  // 18446744073709551615 is 2^64 - 1, which a double cannot represent, so the sequence has to stay
  // an integer throughout. Whole coordinates are written without a fraction: 1, not 1.0. Key codes
  // keep the order in which they were given, as in [56,0,51]. In the text row the bytes of the
  // accented letter stand in an ordinary literal between two raw ones, because a raw literal would
  // keep the backslashes as characters.
  return {
      {"move", I{I::Move{0.01, -0.02}}, R"({"move":{"dx":0.01,"dy":-0.02}})"},
      {"moveTracked", I{I::MoveTracked{kStream, 18446744073709551615ULL, 0.25, -0.5}},
       R"({"moveTracked":{"streamID":)" + s +
           R"(,"sequence":18446744073709551615,"dx":0.25,"dy":-0.5}})"},
      {"moveAbsolute", I{I::MoveAbsolute{kStream, 7, 0.125, 1}},
       R"({"moveAbsolute":{"streamID":)" + s + R"(,"sequence":7,"x":0.125,"y":1}})"},
      {"click", I{I::Click{KivMouseButton::right}}, R"({"click":{"_0":"right"}})"},
      {"clickCounted", I{I::ClickCounted{KivMouseButton::left, 2}},
       R"({"clickCounted":{"_0":"left","count":2}})"},
      {"clickAt", I{I::ClickAt{0.5, 0.75}}, R"({"clickAt":{"x":0.5,"y":0.75}})"},
      {"scroll", I{I::Scroll{-12.5, 40}}, R"({"scroll":{"dx":-12.5,"dy":40}})"},
      {"text", I{I::Text{"caf\xC3\xA9 \"1/2\"", true}},
       R"({"text":{"_0":"caf)"
       "\xC3\xA9"
       R"( \"1/2\"","submit":true}})"},
      {"key", I{I::Key{KivKey::commandSpace}}, R"({"key":{"_0":"commandSpace"}})"},
      {"activate", I{I::Activate{KivAppTarget::claude}}, R"({"activate":{"_0":"claude"}})"},
      {"activateInstalledApp", I{I::ActivateInstalledApp{"org.gnome.TextEditor"}},
       R"({"activateInstalledApp":{"bundleID":"org.gnome.TextEditor"}})"},
      {"keyboardState",
       I{I::KeyboardState{{KivPhysicalKey::leftShift, KivPhysicalKey::a, KivPhysicalKey::delete_}}},
       R"({"keyboardState":{"_0":[56,0,51]}})"},
      {"keyboardState empty", I{I::KeyboardState{}}, R"({"keyboardState":{"_0":[]}})"},
      {"keyboardState of more keys than are kept in place",
       I{I::KeyboardState{{KivPhysicalKey::a, KivPhysicalKey::s, KivPhysicalKey::d,
                           KivPhysicalKey::f, KivPhysicalKey::h, KivPhysicalKey::g,
                           KivPhysicalKey::z, KivPhysicalKey::x, KivPhysicalKey::c,
                           KivPhysicalKey::v}}},
       R"({"keyboardState":{"_0":[0,1,2,3,4,5,6,7,8,9]}})"},
      {"releaseKeys", I{I::ReleaseKeys{}}, R"({"releaseKeys":{}})"},
      {"pointerState", I{I::PointerState{true}}, R"({"pointerState":{"_0":true}})"},
      {"systemKey", I{I::SystemKey{KivSystemKey::brightnessUp}},
       R"({"systemKey":{"_0":"brightnessUp"}})"},
      {"dictation begin", I{I::Dictation{{KivDictationCommand::Begin{kSession}}}},
       R"({"dictation":{"_0":{"begin":{"_0":)" + d + "}}}}"},
      {"dictation update", I{I::Dictation{{KivDictationCommand::Update{update}}}},
       R"({"dictation":{"_0":{"update":{"_0":{"sessionID":)" + d +
           R"(,"revision":3,"text":"hello wor","finalizedText":"hello ","isFinal":false}}}}})"},
      {"dictation end", I{I::Dictation{{KivDictationCommand::End{kSession}}}},
       R"({"dictation":{"_0":{"end":{"_0":)" + d + "}}}}"},
      {"magnify", I{I::Magnify{KivGesturePhase::began, 0.0625}},
       R"({"magnify":{"_0":"began","amount":0.0625}})"},
  };
}

TEST(KivInputJson, EveryCaseEncodesToItsWireFormAndDecodesBack) {
  // Collects the variant index of each row. Rows of the same case add the same index, so the final
  // size is the number of different cases covered.
  std::set<std::size_t> casesSeen;
  for (const GoldenRow& row : goldenInputs()) {
    EXPECT_EQ(encodeJson(row.input), row.json) << row.what;
    KivInput decoded;
    // Fatal on purpose: after a failed decode the value would still be the default one, and the
    // comparisons below would only add misleading failures.
    ASSERT_NO_THROW(decoded = decodeInput(row.json)) << row.what;
    EXPECT_EQ(decoded, row.input) << row.what;
    EXPECT_EQ(encodeJson(decoded), row.json) << row.what;
    casesSeen.insert(row.input.value.index());
  }
  // Adding an alternative to the input without a golden row makes this comparison fail.
  EXPECT_EQ(casesSeen.size(), std::variant_size_v<KivInput::Value>) << "a case has no golden row";
}

TEST(KivInputJson, CaseNamesAreTheWireKeys) {
  for (const GoldenRow& row : goldenInputs()) {
    // The closing quote and the colon belong to the prefix, so move cannot match the text of
    // moveTracked.
    const std::string prefix = "{\"" + std::string(caseName(row.input)) + "\":";
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with check: it yields 0 or npos.
    EXPECT_EQ(row.json.rfind(prefix, 0), 0u) << row.what;
  }
}

TEST(KivInputJson, DecodingPassesOverWhatNamesNoCaseOrMember) {
  struct Row {
    const char* what;
    std::string json;
    KivInput expected;
  };
  using I = KivInput;
  // Decoding checks form, not meaning. A move of 1.5, a repeated key code and the focus key all
  // pass here. Unknown members are skipped both beside the case name and inside the case object,
  // and releaseKeys accepts an object with members although it reads none of them.
  const Row rows[] = {
      {"extra top-level member", R"({"move":{"dx":0.5,"dy":0},"extra":{"dx":9}})",
       I{I::Move{0.5, 0}}},
      {"extra member in the case object", R"({"scroll":{"dx":1,"dy":2,"dz":3}})",
       I{I::Scroll{1, 2}}},
      {"releaseKeys with members", R"({"releaseKeys":{"x":1}})", I{I::ReleaseKeys{}}},
      {"members in any order", R"({"clickCounted":{"count":3,"_0":"right"}})",
       I{I::ClickCounted{KivMouseButton::right, 3}}},
      {"same key code twice (validation refuses it later)", R"({"keyboardState":{"_0":[55,55]}})",
       I{I::KeyboardState{{KivPhysicalKey::leftCommand, KivPhysicalKey::leftCommand}}}},
      {"modifier codes", R"({"keyboardState":{"_0":[55,56]}})",
       I{I::KeyboardState{{KivPhysicalKey::leftCommand, KivPhysicalKey::leftShift}}}},
      {"lower-case stream identifier",
       R"({"moveTracked":{"streamID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","sequence":1,"dx":0,"dy":0}})",
       I{I::MoveTracked{kStream, 1, 0, 0}}},
      {"system keys the Mac refuses still decode", R"({"systemKey":{"_0":"focus"}})",
       I{I::SystemKey{KivSystemKey::focus}}},
      {"out-of-range move decodes (validation refuses it)", R"({"move":{"dx":1.5,"dy":0}})",
       I{I::Move{1.5, 0}}},
  };
  for (const Row& row : rows) {
    KivInput decoded;
    ASSERT_NO_THROW(decoded = decodeInput(row.json)) << row.what;
    EXPECT_EQ(decoded, row.expected) << row.what;
  }
}

TEST(KivInputJson, DecodingRefusesMalformedInputs) {
  struct Row {
    const char* what;
    std::string json;
  };
  // Several rows sit just past a limit: key code 127 follows the last code of the table, 126;
  // 65536 is 2^16; and 18446744073709551616 is 2^64, one more than the sequence in the golden
  // rows. releaseKeys still needs an object, so true, null and [] are refused even though the case
  // carries no values. A number is not taken for a Boolean, as with submit and the pointer state.
  const Row rows[] = {
      {"missing dy", R"({"move":{"dx":0.5}})"},
      {"null dy", R"({"move":{"dx":0.5,"dy":null}})"},
      {"dx as text", R"({"move":{"dx":"0.5","dy":0}})"},
      {"case object is null", R"({"move":null})"},
      {"case object is an array", R"({"move":[0.5,0]})"},
      {"releaseKeys as true", R"({"releaseKeys":true})"},
      {"releaseKeys as null", R"({"releaseKeys":null})"},
      {"releaseKeys as an array", R"({"releaseKeys":[]})"},
      {"key name with a capital", R"({"key":{"_0":"Enter"}})"},
      {"unknown key name", R"({"key":{"_0":"f13"}})"},
      {"count missing", R"({"clickCounted":{"_0":"right"}})"},
      {"count fractional", R"({"clickCounted":{"_0":"right","count":1.5}})"},
      {"unknown mouse button", R"({"click":{"_0":"middle"}})"},
      {"click without _0", R"({"click":{}})"},
      {"key code in a gap", R"({"keyboardState":{"_0":[10]}})"},
      {"key code above the table", R"({"keyboardState":{"_0":[127]}})"},
      {"key code far above", R"({"keyboardState":{"_0":[200]}})"},
      {"key code beyond 16 bits", R"({"keyboardState":{"_0":[65536]}})"},
      {"negative key code", R"({"keyboardState":{"_0":[-1]}})"},
      {"key code as text", R"({"keyboardState":{"_0":["a"]}})"},
      {"key list not an array", R"({"keyboardState":{"_0":56}})"},
      {"text without submit", R"({"text":{"_0":"hi"}})"},
      {"submit as a number", R"({"text":{"_0":"hi","submit":1}})"},
      {"pointer state as a number", R"({"pointerState":{"_0":1}})"},
      {"sequence negative",
       R"({"moveAbsolute":{"streamID":")" + kStreamText + R"(","sequence":-1,"x":0,"y":0}})"},
      {"sequence beyond 64 bits", R"({"moveAbsolute":{"streamID":")" + kStreamText +
                                      R"(","sequence":18446744073709551616,"x":0,"y":0}})"},
      {"stream identifier malformed",
       R"({"moveTracked":{"streamID":"E621E1F8C36C495A93FC0C247A3E6E5F","sequence":1,"dx":0,"dy":0}})"},
      {"unknown application target", R"({"activate":{"_0":"Safari"}})"},
      {"bundle identifier under _0", R"({"activateInstalledApp":{"_0":"com.apple.Safari"}})"},
      {"gesture phase with a capital", R"({"magnify":{"_0":"Began","amount":1}})"},
      {"magnify without amount", R"({"magnify":{"_0":"began"}})"},
      {"unknown system key", R"({"systemKey":{"_0":"eject"}})"},
      {"dictation without a command", R"({"dictation":{"_0":{}}})"},
      {"dictation begin without identifier", R"({"dictation":{"_0":{"begin":{}}}})"},
      {"not an object", R"(["move"])"},
  };
  // Any failure detail satisfies this check, so a row shows that its text is refused but not for
  // which reason.
  for (const Row& row : rows) EXPECT_NE(failureOf(row.json), "decoded") << row.what;
}

TEST(KivInputJson, CaseCountFailuresCarryTheKeyCountDescription) {
  // Only names of known cases count, and the count must be one. The first three rows count zero:
  // extra is unknown, and Move differs from move in its capital. The fourth counts two. The last
  // applies the same rule one level down, where a dictation command holds both begin and end.
  const std::string rows[] = {
      R"({})",
      R"({"extra":{}})",
      R"({"Move":{"dx":0,"dy":0}})",
      R"({"move":{"dx":0,"dy":0},"scroll":{"dx":0,"dy":0}})",
      R"({"dictation":{"_0":{"begin":{"_0":")" + kSessionText + R"("},"end":{"_0":")" +
          kSessionText + R"("}}}})",
  };
  for (const std::string& json : rows) {
    // Looks for the description anywhere in the detail, which leaves room for other text around
    // it.
    EXPECT_NE(failureOf(json).find(kKeyCountError), std::string::npos) << json;
  }
}

// JSON has no number for infinity, so writing has to fail. The exception is the writer's own type,
// not the protocol exception that decoding throws.
TEST(KivInputJson, NotFiniteDoublesCannotBeEncoded) {
  const KivInput input{KivInput::Scroll{std::numeric_limits<double>::infinity(), 0}};
  EXPECT_THROW(encodeJson(input), json::JsonWriteError);
}

TEST(KivPhysicalKey, KeyCodesConvertByTable) {
  struct Row {
    std::uint16_t code;
    std::optional<KivPhysicalKey> key;
  };
  // The codes do not follow the order of the keys: 22 is digit6 and 23 is digit5, while f3 is 99
  // and f4 is 118. That is why the conversion needs a table and cannot be calculated. The rows
  // without a key cover three gaps, the first code past the end and the largest 16-bit value.
  const Row rows[] = {
      {0, KivPhysicalKey::a},
      {126, KivPhysicalKey::arrowUp},
      {22, KivPhysicalKey::digit6},
      {23, KivPhysicalKey::digit5},
      {36, KivPhysicalKey::returnKey},
      {51, KivPhysicalKey::delete_},
      {63, KivPhysicalKey::function},
      {99, KivPhysicalKey::f3},
      {118, KivPhysicalKey::f4},
      {117, KivPhysicalKey::forwardDelete},
      {10, std::nullopt},
      {52, std::nullopt},
      {114, std::nullopt},
      {127, std::nullopt},
      {65535, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(kivPhysicalKeyFromRawValue(row.code), row.key) << row.code;
}

TEST(KivPhysicalKey, EveryCodeUpTo126ButNineteenNamesOneKey) {
  // Codes 0 to 126 are 127 numbers; without these 19 gaps, 108 keys remain, the total expected
  // below. Giving a gap a key means changing this set and both totals.
  const std::set<std::uint16_t> gaps = {10, 52, 66, 68,  70,  72,  73,  74,  77, 90,
                                        93, 94, 95, 102, 104, 108, 110, 112, 114};
  std::size_t named = 0;
  // The counter is wider than the code it is cast to. A 16-bit counter would wrap from 65535 to 0,
  // and the loop would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const auto key = kivPhysicalKeyFromRawValue(static_cast<std::uint16_t>(code));
    const bool expectKey = code <= 126 && !gaps.contains(static_cast<std::uint16_t>(code));
    ASSERT_EQ(key.has_value(), expectKey) << code;
    if (key) {
      // Checks the way back as well, so a code cannot lead to a key that reports a different code.
      EXPECT_EQ(rawValue(*key), code);
      ++named;
    }
  }
  EXPECT_EQ(named, 108u);
  ASSERT_EQ(kAllKivPhysicalKeys.size(), 108u);
  // Starts at 1 because each entry is compared with the one before it. Strictly rising codes also
  // rule out a key listed twice.
  for (std::size_t i = 1; i < kAllKivPhysicalKeys.size(); ++i) {
    EXPECT_LT(rawValue(kAllKivPhysicalKeys[i - 1]), rawValue(kAllKivPhysicalKeys[i]));
  }
}

// The raw values as the phone spells them, in declaration order.
TEST(KivInputEnumerations, RawValuesAreTheCaseNamesExactly) {
  // The order matters as much as the spelling, since the loop below takes the position of a name
  // as the numeric value of its case.
  const std::vector<std::string> keys = {"enter",
                                         "escape",
                                         "tab",
                                         "backspace",
                                         "arrowUp",
                                         "arrowDown",
                                         "arrowLeft",
                                         "arrowRight",
                                         "commandA",
                                         "commandC",
                                         "commandV",
                                         "commandZ",
                                         "missionControl",
                                         "applicationWindows",
                                         "spaceLeft",
                                         "spaceRight",
                                         "commandSpace",
                                         "space"};
  // missionControl also appears among the keys above. The two enumerations are separate, each with
  // its own conversion function.
  const std::vector<std::string> systemKeys = {
      "brightnessDown", "brightnessUp", "missionControl", "spotlight", "dictation",  "focus",
      "previousTrack",  "playPause",    "nextTrack",      "mute",      "volumeDown", "volumeUp"};

  // Ends the test on unequal sizes, before the loop could index past the shorter list.
  ASSERT_EQ(kAllKivKeys.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllKivKeys[i]), i);
    EXPECT_EQ(rawValue(kAllKivKeys[i]), keys[i]);
    EXPECT_EQ(kivKeyFromRawValue(keys[i]), kAllKivKeys[i]);
    std::string capitalised = keys[i];
    // Plain ASCII arithmetic, valid because each name starts with a lower-case letter: for enter,
    // 'e' - 'a' + 'A' is 'E'. The resulting "Enter" must name no key, which shows that case is
    // significant.
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    EXPECT_EQ(kivKeyFromRawValue(capitalised), std::nullopt) << capitalised;
  }
  ASSERT_EQ(kAllKivSystemKeys.size(), systemKeys.size());
  for (std::size_t i = 0; i < systemKeys.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllKivSystemKeys[i]), i);
    EXPECT_EQ(rawValue(kAllKivSystemKeys[i]), systemKeys[i]);
    EXPECT_EQ(kivSystemKeyFromRawValue(systemKeys[i]), kAllKivSystemKeys[i]);
  }

  EXPECT_EQ(rawValue(KivMouseButton::left), "left");
  EXPECT_EQ(rawValue(KivMouseButton::right), "right");
  EXPECT_EQ(kivMouseButtonFromRawValue("right"), KivMouseButton::right);
  EXPECT_EQ(rawValue(KivGesturePhase::began), "began");
  EXPECT_EQ(rawValue(KivGesturePhase::changed), "changed");
  EXPECT_EQ(rawValue(KivGesturePhase::ended), "ended");
  EXPECT_EQ(kivGesturePhaseFromRawValue("ended"), KivGesturePhase::ended);
  // An empty text names no key, and a trailing space is not trimmed away before the comparison.
  EXPECT_EQ(kivKeyFromRawValue(""), std::nullopt);
  EXPECT_EQ(kivKeyFromRawValue("enter "), std::nullopt);
}

TEST(KivInputEnumerations, AppTargetsNameTheirApplications) {
  struct Row {
    KivAppTarget target;
    const char* raw;
    const char* bundleID;
  };
  // The bundle identifiers cannot be derived from the raw names, so each pair is spelled out. The
  // raw name is what travels in the activate input, where "Safari" with a capital is refused.
  const Row rows[] = {
      {KivAppTarget::codex, "codex", "com.openai.codex"},
      {KivAppTarget::claude, "claude", "com.anthropic.claudefordesktop"},
      {KivAppTarget::safari, "safari", "com.apple.Safari"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rawValue(row.target), row.raw);
    // Converts the raw name back as well, so both directions have to agree for each target.
    EXPECT_EQ(kivAppTargetFromRawValue(row.raw), row.target);
    EXPECT_EQ(bundleIdentifier(row.target), row.bundleID);
  }
}

}  // namespace
}  // namespace kiv
