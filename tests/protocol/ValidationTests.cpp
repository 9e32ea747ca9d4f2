/*
 * Passes whole messages to validate and compares the outcome with an expected error, where
 * std::nullopt means the message is accepted. The tests start from a message known to be valid,
 * change one or a few fields, and list the results as table rows that expectCases walks through.
 * Many rows sit in pairs on the two sides of a limit, so a shifted bound shows up as a failing
 * row. The error codes are compared exactly, so a rejection for the wrong reason fails too. Tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/KivMessageValidation.h"
#include "tests/protocol/ProtocolSamples.h"

namespace kiv {
namespace {

using samples::errorOf;
using M = KivMessage;

constexpr auto kInvalid = KivProtocolError::invalidMessage;
// In these tables this is expected for input text of 65,537 bytes. Other strings that are too
// long, such as a 256-byte name, give kInvalid instead.
constexpr auto kOversized = KivProtocolError::oversizedMessage;
// Expected for an unsupported version even when another field is wrong as well, as in the version
// 2 row of the Hello test.
constexpr auto kVersion = KivProtocolError::unsupportedVersion;
// NaN compares false with every number, so a range check written as "reject if x < min or x > max"
// would let it through. The rows that use it guard against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row: a message and the outcome it must produce. The text in why is printed on a
// mismatch, because the loop gives gtest no other way to tell the rows apart.
struct MessageCase {
  const char* why;
  KivMessage message;
  // std::nullopt means that validate must accept the message.
  std::optional<KivProtocolError> error;
};

// Checks the rows in order. It lives in the unnamed namespace, so it does not clash with the
// function of the same name in ValueRulesTests.cpp, which takes another row type.
void expectCases(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    // The lambda delays validate until errorOf calls it, so a rejection comes back as a value to
    // compare. EXPECT_EQ, unlike ASSERT_EQ, lets the remaining rows run after a mismatch.
    EXPECT_EQ(errorOf([&] { validate(c.message); }), c.error) << c.why;
  }
}

KivMessage hello(KivClientInfo info) {
  return {M::Hello{std::move(info)}};
}
// Wraps the value twice, first as a KivInput and then as the Input message, so that a row names
// just the inner alternative it tests.
KivMessage input(KivInput::Value value) {
  return {M::Input{KivInput{std::move(value)}}};
}

// The valid starting point for hello rows; the "minimal" row passes it on unchanged. Codec and app
// fields are not set here, so a row that sets one of them tests that field alone.
KivClientInfo phone() {
  KivClientInfo info;
  info.name = "Ada's iPhone";
  info.version = 1;
  return info;
}

// Lets a row edit its own fresh copy of phone(), so a change in one row cannot reach another. The
// change must take its argument by reference, or the edit is lost.
template <class F>
KivClientInfo phoneWith(F change) {
  KivClientInfo info = phone();
  change(info);
  return info;
}

// Covers the order of checks as well as the limits: with version 2 and an empty name both wrong,
// the version error must win. A newer client then hears about the version, not about a field whose
// rules may differ.
TEST(MessageValidation, Hello) {
  using Codecs = std::vector<std::string>;
  expectCases({
      {"minimal", hello(phone()), std::nullopt},
      {"version 2 with an empty name",
       hello(phoneWith([](auto& i) { i.version = 2, i.name = ""; })), kVersion},
      {"blank name", hello(phoneWith([](auto& i) { i.name = "   "; })), kInvalid},
      {"255-byte name", hello(phoneWith([](auto& i) { i.name = std::string(255, 'n'); })),
       std::nullopt},
      {"256-byte name", hello(phoneWith([](auto& i) { i.name = std::string(256, 'n'); })),
       kInvalid},
      {"hevc", hello(phoneWith([](auto& i) { i.videoCodecs = Codecs{"hevc"}; })), std::nullopt},
      {"HEVC", hello(phoneWith([](auto& i) { i.videoCodecs = Codecs{"HEVC"}; })), kInvalid},
      {"codec twice", hello(phoneWith([](auto& i) {
         // "hevc" alone passes in an earlier row, so the repeat is what makes this list invalid.
         i.videoCodecs = Codecs{"hevc", "hevc"};
       })),
       kInvalid},
      {"nine codecs", hello(phoneWith([](auto& i) {
         // The nine names are all different, which keeps the repeat rule out of this row and
         // leaves the length of the list to fail.
         i.videoCodecs = Codecs{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
       })),
       kInvalid},
      {"appVersion of dots", hello(phoneWith([](auto& i) { i.appVersion = "..."; })), std::nullopt},
      {"appBuild with a letter", hello(phoneWith([](auto& i) { i.appBuild = "12b"; })), kInvalid},
      {"33-digit appVersion",
       hello(phoneWith([](auto& i) { i.appVersion = std::string(33, '1'); })), kInvalid},
  });
}

// Relative moves accept -1 but reject 1.0000001, so there is no rounding tolerance here, unlike
// the viewport rows below, where a width of 1.000001 passes. Tracked and absolute moves need a
// sequence of at least 1, and click counts run from 1 to 3.
TEST(MessageValidation, Input) {
  using I = KivInput;
  // One id serves all rows that need a stream; each row is validated on its own, so sharing it has
  // no effect.
  const Uuid stream = samples::sampleUuid(9);
  expectCases({
      {"move -1", input(I::Move{-1, 0}), std::nullopt},
      {"move 1.0000001", input(I::Move{1.0000001, 0}), kInvalid},
      {"move NaN", input(I::Move{0, kNaN}), kInvalid},
      {"tracked sequence 0", input(I::MoveTracked{stream, 0, 0, 0}), kInvalid},
      {"tracked", input(I::MoveTracked{stream, 1, 0.5, -0.5}), std::nullopt},
      {"absolute sequence 0", input(I::MoveAbsolute{stream, 0, 0.5, 0.5}), kInvalid},
      {"absolute 1.5", input(I::MoveAbsolute{stream, 1, 1.5, 0.5}), kInvalid},
      {"clickAt inf", input(I::ClickAt{kInf, 0}), kInvalid},
      {"click count 0", input(I::ClickCounted{KivMouseButton::left, 0}), kInvalid},
      {"click count 4", input(I::ClickCounted{KivMouseButton::left, 4}), kInvalid},
      {"click count 3", input(I::ClickCounted{KivMouseButton::right, 3}), std::nullopt},
      {"scroll 10,000", input(I::Scroll{0, 10'000}), std::nullopt},
      {"scroll 10,000.5", input(I::Scroll{0, 10'000.5}), kInvalid},
      {"scroll -inf", input(I::Scroll{-kInf, 0}), kInvalid},
      {"text 65,536 bytes", input(I::Text{std::string(65'536, 't'), false}), std::nullopt},
      {"text 65,537 bytes", input(I::Text{std::string(65'537, 't'), true}), kOversized},
      {"empty text", input(I::Text{"", true}), std::nullopt},
      {"installed app", input(I::ActivateInstalledApp{"org.gnome.Terminal"}), std::nullopt},
      {"installed app bad id", input(I::ActivateInstalledApp{".a"}), kInvalid},
      {"magnify 1", input(I::Magnify{KivGesturePhase::changed, 1}), std::nullopt},
      {"magnify NaN", input(I::Magnify{KivGesturePhase::ended, kNaN}), kInvalid},
      {"dictation update revision 0",
       input(I::Dictation{KivDictationCommand{
           KivDictationCommand::Update{KivDictationUpdate{stream, 0, "a", "", false}}}}),
       kInvalid},
      {"dictation end", input(I::Dictation{KivDictationCommand{KivDictationCommand::End{stream}}}),
       std::nullopt},
      {"release keys", input(I::ReleaseKeys{}), std::nullopt},
  });
}

// A keyboard state lists the keys held down, so an empty list is valid and a key may appear once
// at most. The repeat is tried in both a long and a short list, so a check that handles one length
// differently is covered too.
TEST(MessageValidation, KeyboardState) {
  using I = KivInput;
  // Taken from the full key table, so a key added there is covered here without editing the test.
  std::vector<KivPhysicalKey> keys(kAllKivPhysicalKeys.begin(), kAllKivPhysicalKeys.end());
  // 108 distinct keys exist; 128 entries can only be reached with repeats, so the count
  // limit is checked with repeats of a valid set as well.
  std::vector<KivPhysicalKey> twice = keys;
  // With 108 distinct keys this gives 109 entries, still below 128, so the repeat and not the
  // count must cause the rejection.
  twice.push_back(keys.front());
  std::vector<KivPhysicalKey> tooMany(129, KivPhysicalKey::a);
  expectCases({
      {"empty", input(I::KeyboardState{}), std::nullopt},
      {"every distinct key", input(I::KeyboardState{keys}), std::nullopt},
      {"a key twice", input(I::KeyboardState{twice}), kInvalid},
      {"a few distinct keys", input(I::KeyboardState{{KivPhysicalKey::a, KivPhysicalKey::b}}),
       std::nullopt},
      {"a key twice among a few",
       input(I::KeyboardState{{KivPhysicalKey::a, KivPhysicalKey::b, KivPhysicalKey::a}}),
       kInvalid},
      {"129 keys", input(I::KeyboardState{tooMany}), kInvalid},
  });
}

// Gathers messages whose rules fit in a few rows. Sequence and display numbers start at 1, while
// ping and pong accept 0.
TEST(MessageValidation, FrameViewportAndSmallCases) {
  // Builds a valid 640 by 480 frame without canvas, region or cursor, then applies the row's
  // change before the frame is moved into the message. Changes made after the move would not reach
  // validate.
  auto frame = [](auto change) {
    KivFrame f;
    f.jpeg = samples::jpeg(100);
    f.width = 640;
    f.height = 480;
    change(f);
    return KivMessage{M::Frame{std::move(f)}};
  };
  // Takes the requested region in fractions of the display, followed by the pixel size wanted for
  // it. The rows show a rounding tolerance on the region: 1.000001 passes and 1.00001 does not.
  auto viewport = [](KivRect region, std::int64_t w, std::int64_t h) {
    return KivMessage{M::Viewport{KivViewportRequest{region, w, h}}};
  };
  expectCases({
      {"frame minimal", frame([](auto&) {}), std::nullopt},
      {"frame 8192 wide", frame([](auto& f) { f.width = 8192; }), std::nullopt},
      {"frame 8193 wide", frame([](auto& f) { f.width = 8193; }), kInvalid},
      {"jpeg 3 bytes", frame([](auto& f) { f.jpeg = samples::jpeg(3); }), kInvalid},
      {"jpeg largest", frame([](auto& f) { f.jpeg = samples::jpeg(3'144'704); }), std::nullopt},
      {"jpeg one over", frame([](auto& f) { f.jpeg = samples::jpeg(3'144'705); }), kInvalid},
      {"jpeg FF D9", frame([](auto& f) {
         // JPEG data begins with the bytes FF D8. FF D9 is the end marker, so this row catches a
         // check that looks at the first byte alone.
         f.jpeg = Bytes{0xFF, 0xD9, 0, 0};
       }),
       kInvalid},
      {"canvas width only", frame([](auto& f) { f.canvasWidth = 100; }), kInvalid},
      {"whole region without canvas", frame([](auto& f) {
         // This region covers the whole canvas, so nothing is cut off and the canvas size may be
         // left out.
         f.region = KivRect{0, 0, 1, 1};
       }),
       std::nullopt},
      {"half region without canvas", frame([](auto& f) {
         // A partial region says nothing about the full size unless the canvas is given, so this
         // frame is rejected. The next row adds a canvas to the same region and passes.
         f.region = KivRect{0, 0, 0.5, 0.5};
       }),
       kInvalid},
      {"half region with canvas", frame([](auto& f) {
         f.region = KivRect{0, 0, 0.5, 0.5};
         // Both sides are set together, since a canvas width without a height is rejected in a row
         // above.
         f.canvasWidth = f.canvasHeight = 2000;
       }),
       std::nullopt},
      {"canvas 32769", frame([](auto& f) {
         // The height is set to a small value so that the width, one above 32,768, is the reason
         // for the rejection and not a missing side.
         f.canvasWidth = 32769;
         f.canvasHeight = 1;
       }),
       kInvalid},
      {"cursor outside", frame([](auto& f) {
         // Cursor positions are fractions from 0 to 1, so 1.1 lies beyond the right edge. The
         // "cursor point edge" row shows that exactly 1 is accepted for a Cursor message.
         f.cursor = KivPoint{1.1, 0};
       }),
       kInvalid},
      {"viewport 4096", viewport({0, 0, 1, 1}, 4096, 1), std::nullopt},
      {"viewport 4097", viewport({0, 0, 1, 1}, 4097, 1), kInvalid},
      {"viewport width 1.000001", viewport({0, 0, 1.000001, 1}, 1, 1), std::nullopt},
      {"viewport width 1.00001", viewport({0, 0, 1.00001, 1}, 1, 1), kInvalid},
      {"viewport width 0.0099", viewport({0, 0, 0.0099, 1}, 1, 1), kInvalid},
      {"selectDisplay 0", {M::SelectDisplay{0}}, kInvalid},
      {"selectDisplay 5", {M::SelectDisplay{5}}, std::nullopt},
      {"receipt 0", {M::FrameReceipt{KivFrameReceipt{Uuid(), 0}}}, kInvalid},
      {"ping 0", {M::Ping{0}}, std::nullopt},
      {"pong 0", {M::Pong{0}}, std::nullopt},
      {"cursor size 0", {M::Cursor{KivCursorState{Uuid(), {}, 0, KivSize{0, 0.5}, {}}}}, kInvalid},
      {"cursor point edge",
       {M::Cursor{KivCursorState{Uuid(), KivPoint{1, 0}, 0, {}, {}}}},
       std::nullopt},
      {"text result 4,097 bytes",
       {M::TextResult{KivTextResult{Uuid(), false, std::string(4097, 'm')}}},
       kInvalid},
      {"text request empty", {M::TextRequest{KivTextRequest{Uuid(), "", false}}}, kInvalid},
      {"icon request bad id", {M::RequestAppIcon{"a..b"}}, kInvalid},
      {"video frame", {M::VideoFrame{samples::videoFrame(true)}}, std::nullopt},
      {"video frame width 1",
       {M::VideoFrame{[] {
         // The frame is valid before this line, as the row above shows, so the rejection comes
         // from the width. It proves that message validation reaches the rules for the nested
         // video frame.
         auto f = samples::videoFrame(true);
         f.width = 1;
         return f;
       }()}},
       kInvalid},
  });
}

// Sets just the two strings and leaves the remaining fields at their defaults; the "minimal" row
// shows that this passes.
KivHostStatus baseStatus() {
  KivHostStatus s;
  s.hostName = "Studio";
  s.message = "Sharing is off.";
  return s;
}

// Builds a status message from baseStatus() after one change. The change runs at once, before this
// function returns, so rows may capture local helpers by reference.
template <class F>
KivMessage status(F change) {
  KivHostStatus s = baseStatus();
  change(s);
  return {M::Status{std::move(s)}};
}

// Checks the lists in a status both one by one and against each other: the selected display must
// appear in the display list sent with it.
TEST(MessageValidation, Status) {
  using Routes = std::vector<KivConnectionRoute>;
  using Displays = std::vector<KivDisplayInfo>;
  // The last number of the address differs in each route, so there are no repeats and the count is
  // what fails.
  auto nineRoutes = [] {
    Routes r;
    for (int i = 1; i <= 9; ++i) r.push_back({"10.0.0." + std::to_string(i), 51535});
    return r;
  };
  // Ids count up from 1, because 0 is not a valid display id. Thus displays(2) has ids 1 and 2,
  // which the selection rows below rely on.
  auto displays = [](std::size_t n) {
    Displays d;
    for (std::uint32_t i = 1; i <= n; ++i) d.push_back({i, "Display", 1920, 1080});
    return d;
  };
  expectCases({
      {"minimal", status([](auto&) {}), std::nullopt},
      {"9 routes", status([&](auto& s) { s.connectionRoutes = nineRoutes(); }), kInvalid},
      {"same host and port", status([](auto& s) {
         // Routes are compared by host and port together. The next row keeps the host, changes one
         // port to 2, and is accepted.
         s.connectionRoutes = Routes{{"10.0.0.1", 1}, {"10.0.0.1", 1}};
       }),
       kInvalid},
      {"same host, two ports", status([](auto& s) {
         s.connectionRoutes = Routes{{"10.0.0.1", 1}, {"10.0.0.1", 2}};
       }),
       std::nullopt},
      {"route port 0", status([](auto& s) {
         s.connectionRoutes = Routes{{"10.0.0.1", 0}};
       }),
       kInvalid},
      {"public route", status([](auto& s) {
         // A well-formed address outside the private ranges. Routes are meant for the local
         // network, so it is rejected although host and port are readable.
         s.connectionRoutes = Routes{{"203.0.113.5", 1}};
       }),
       kInvalid},
      {"empty lists", status([](auto& s) {
         // A list that is present but empty is valid, just like one that is left out.
         s.connectionRoutes = Routes{};
         s.displays = Displays{};
       }),
       std::nullopt},
      {"16 displays", status([&](auto& s) { s.displays = displays(16); }), std::nullopt},
      {"17 displays", status([&](auto& s) { s.displays = displays(17); }), kInvalid},
      {"same display id", status([](auto& s) {
         // The names differ, so the rejection shows that displays are told apart by id. Two
         // entries with one id would make a selection ambiguous.
         s.displays = Displays{{1, "A", 1, 1}, {1, "B", 1, 1}};
       }),
       kInvalid},
      {"display width 32769", status([](auto& s) {
         s.displays = Displays{{1, "A", 32769, 1}};
       }),
       kInvalid},
      {"display name blank", status([](auto& s) {
         s.displays = Displays{{1, " ", 1, 1}};
       }),
       kInvalid},
      {"selected listed", status([&](auto& s) {
         s.displays = displays(2);
         s.selectedDisplayID = 2;
       }),
       std::nullopt},
      {"selected not listed", status([&](auto& s) {
         s.displays = displays(2);
         // The list holds ids 1 and 2, so 3 points at nothing.
         s.selectedDisplayID = 3;
       }),
       kInvalid},
      {"selected without displays", status([](auto& s) { s.selectedDisplayID = 1; }), kInvalid},
      {"selected with empty displays", status([](auto& s) {
         // An empty list offers nothing to select, so it is treated like the missing list in the
         // row before.
         s.displays = Displays{};
         s.selectedDisplayID = 1;
       }),
       kInvalid},
      {"interval 0.05", status([](auto& s) { s.doubleClickInterval = 0.05; }), std::nullopt},
      {"interval 2.0", status([](auto& s) { s.doubleClickInterval = 2.0; }), std::nullopt},
      {"interval 0.049", status([](auto& s) { s.doubleClickInterval = 0.049; }), kInvalid},
      {"interval 2.01", status([](auto& s) { s.doubleClickInterval = 2.01; }), kInvalid},
      {"interval NaN", status([](auto& s) { s.doubleClickInterval = kNaN; }), kInvalid},
      {"actions", status([](auto& s) {
         s.macActions = std::vector<std::string>{"sleep", "windowLeft"};
       }),
       std::nullopt},
      {"action with hyphen",
       status([](auto& s) { s.macActions = std::vector<std::string>{"window-left"}; }), kInvalid},
      {"action twice", status([](auto& s) {
         // "sleep" is accepted once in the row above, so the repeat is the reason here.
         s.macActions = std::vector<std::string>{"sleep", "sleep"};
       }),
       kInvalid},
      {"message 4,096", status([](auto& s) { s.message = std::string(4096, 'm'); }), std::nullopt},
      {"message 4,097", status([](auto& s) { s.message = std::string(4097, 'm'); }), kInvalid},
      {"empty message", status([](auto& s) { s.message = ""; }), std::nullopt},
      {"input error 4,097", status([](auto& s) { s.inputError = std::string(4097, 'e'); }),
       kInvalid},
      {"host name blank", status([](auto& s) { s.hostName = "\n"; }), kInvalid},
      {"codecs upper case",
       status([](auto& s) { s.videoCodecs = std::vector<std::string>{"Hevc"}; }), kInvalid},
      {"app build bad", status([](auto& s) { s.appBuild = ""; }), kInvalid},
  });
}

// Checks fields whose need depends on another field: a busy session must carry an id while active
// and moved must not, and an active dictation needs a mode while an ended one can go without.
TEST(MessageValidation, SessionDictationAndIcon) {
  using K = KivSessionState::Kind;
  using P = KivDictationStatus::Phase;
  const Uuid id = samples::sampleUuid(3);
  // The device name is optional and comes last, so rows about the id can leave it out. When it is
  // given, it must not be blank.
  auto session = [](K kind, std::optional<Uuid> sessionID,
                    std::optional<std::string> device = std::nullopt) {
    return KivMessage{M::SessionState{KivSessionState{kind, "Studio", device, sessionID}}};
  };
  // The revision is signed, so -1 can be tested. Here 0 is valid, whereas a dictation update must
  // start at 1.
  auto dictation = [&](P phase, std::optional<KivDictationMode> mode, std::int64_t revision) {
    return KivMessage{M::DictationStatus{KivDictationStatus{id, phase, mode, "", revision}}};
  };
  auto icon = [](std::string bundleID, std::optional<Bytes> png) {
    return KivMessage{M::AppIcon{KivAppIcon{std::move(bundleID), std::move(png)}}};
  };
  // Changes one byte of a valid 64 by 64 PNG. In the PNG layout, offset 24 is the bit depth and
  // offset 28 the interlace method, the two fields the rows below break.
  auto patchedPng = [](std::size_t index, std::uint8_t value) {
    Bytes good = samples::png(64, 64);
    std::vector<std::uint8_t> bytes(good.begin(), good.end());
    bytes[index] = value;
    return Bytes(std::move(bytes));
  };
  // Icon sides are held to a size that 64 by 64 meets and 63 by 64 does not. The 65,537-byte row
  // keeps valid sides, so its length, one above 64 KiB, is what fails.
  expectCases({
      {"busy without id", session(K::busy, std::nullopt), kInvalid},
      {"busy with id", session(K::busy, id, "Phone"), std::nullopt},
      {"active with id", session(K::active, id), kInvalid},
      {"moved with id", session(K::moved, id), kInvalid},
      {"moved without id", session(K::moved, std::nullopt, "Phone"), std::nullopt},
      {"device name blank", session(K::moved, std::nullopt, " "), kInvalid},
      {"dictation revision 0", dictation(P::ended, std::nullopt, 0), std::nullopt},
      {"dictation revision -1", dictation(P::ended, std::nullopt, -1), kInvalid},
      {"active without mode", dictation(P::active, std::nullopt, 1), kInvalid},
      {"active with mode", dictation(P::active, KivDictationMode::liveReplacement, 1),
       std::nullopt},
      {"ended without mode", dictation(P::ended, std::nullopt, 1), std::nullopt},
      {"icon without png", icon("com.apple.Safari", std::nullopt), std::nullopt},
      {"icon 64x64", icon("firefox", samples::png(64, 64)), std::nullopt},
      {"icon 63x64", icon("firefox", samples::png(63, 64)), kInvalid},
      {"icon interlace 2", icon("firefox", patchedPng(28, 2)), kInvalid},
      {"icon 16-bit", icon("firefox", patchedPng(24, 16)), kInvalid},
      {"icon 65,537 bytes", icon("firefox", samples::png(64, 64, 65'537)), kInvalid},
      {"icon id two dots", icon("a..b", std::nullopt), kInvalid},
      {"icon id leading dot", icon(".a", std::nullopt), kInvalid},
      {"icon id trailing dot", icon("a.", std::nullopt), kInvalid},
      {"icon id hyphens", icon("org.my-app.x-y", std::nullopt), std::nullopt},
  });
}

}  // namespace
}  // namespace kiv
