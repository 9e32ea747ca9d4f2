/*
 * Calls the validation rules for single values directly, without wrapping them in a message. Most
 * rules are tested through tables: a small factory returns a callable that builds a value and
 * validates it, and expectCases runs it and compares the error, with std::nullopt for acceptance.
 * Plain yes-or-no rules are checked with EXPECT_TRUE and EXPECT_FALSE instead. The rows try values
 * at and just past each limit, so the exact bounds are pinned down here, while the message tests
 * show that the rules are applied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/KivValueRules.h"
#include "tests/protocol/ProtocolSamples.h"

namespace kiv {
namespace {

using samples::errorOf;
using samples::lengthPrefixedUnits;
using samples::png;

constexpr auto kInvalid = KivProtocolError::invalidMessage;
// Expected here for text requests above 16,384 UTF-16 units; an empty request gives kInvalid.
constexpr auto kOversized = KivProtocolError::oversizedMessage;
// Fails every ordinary comparison, so it exposes range checks that only reject values found to be
// too small or too large.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Holds a call instead of a value, because the rules tested here take different types and even
// loose arguments.
struct RuleCase {
  const char* why;
  // Not run while the table is built. A rejection at that point would escape errorOf and end the
  // test.
  std::function<void()> run;
  std::optional<KivProtocolError> error;
};

void expectCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT_EQ records a mismatch and goes on, so one run lists all failing rows by name.
    EXPECT_EQ(errorOf(c.run), c.error) << c.why;
  }
}

// A key frame must carry its parameter sets and a delta frame must have none. Lengths of the units
// inside the data are checked too, not just its total size.
TEST(ValueRules, VideoFrame) {
  auto with = [](auto change) {
    // The change is captured by value because the row runs after this factory has returned; a
    // reference would dangle. The frame is built inside the callable, so each run starts from a
    // valid one.
    return [change] {
      KivVideoFrame frame = samples::videoFrame(true);
      change(frame);
      validate(frame);
    };
  };
  expectCases({
      {"valid key frame", with([](auto&) {}), std::nullopt},
      {"valid delta frame", [] { validate(samples::videoFrame(false)); }, std::nullopt},
      {"sequence 0", with([](auto& f) { f.sequence = 0; }), kInvalid},
      {"width 1", with([](auto& f) { f.width = 1; }), kInvalid},
      {"width 4097", with([](auto& f) { f.width = 4097; }), kInvalid},
      {"height 4096", with([](auto& f) { f.height = 4096; }), std::nullopt},
      {"canvas 0", with([](auto& f) { f.canvasWidth = 0; }), kInvalid},
      {"canvas 32769", with([](auto& f) { f.canvasHeight = 32769; }), kInvalid},
      {"2 parameter sets", with([](auto& f) { f.parameterSets.resize(2); }), kInvalid},
      {"9 parameter sets", with([](auto& f) {
         // The added sets have two bytes, not the single byte that the next row rejects, so the
         // count is what fails.
         f.parameterSets.resize(9, Bytes{1, 2});
       }),
       kInvalid},
      {"1-byte parameter set", with([](auto& f) { f.parameterSets[0] = Bytes{1}; }), kInvalid},
      {"1025-byte parameter set",
       with([](auto& f) { f.parameterSets[0] = Bytes(std::vector<std::uint8_t>(1025, 7)); }),
       kInvalid},
      {"delta frame with a parameter set", with([](auto& f) {
         f.isKeyFrame = false;
         // Keeps one set, since a delta frame with none is the valid case above.
         f.parameterSets.resize(1);
       }),
       kInvalid},
      {"empty data", with([](auto& f) { f.data = Bytes(); }), kInvalid},
      {"unit of length 1", with([](auto& f) {
         // The first four bytes are a big-endian length of 1 and one byte follows, so the framing
         // adds up. It is rejected because a unit needs at least two bytes.
         f.data = Bytes{0, 0, 0, 1, 9};
       }),
       kInvalid},
      {"256 units", with([](auto& f) { f.data = lengthPrefixedUnits(256, 2); }), std::nullopt},
      {"257 units", with([](auto& f) { f.data = lengthPrefixedUnits(257, 2); }), kInvalid},
      {"stray byte after the last unit", with([](auto& f) {
         auto bytes = std::vector<std::uint8_t>(f.data.begin(), f.data.end());
         // After the last unit one byte remains, too few for another four-byte length. Units must
         // use up the data exactly.
         bytes.push_back(0);
         f.data = Bytes(std::move(bytes));
       }),
       kInvalid},
      {"data over 3 MiB",
       with([](auto& f) { f.data = lengthPrefixedUnits(1, 3 * 1024 * 1024 - 3); }), kInvalid},
      {"data of exactly 3 MiB",
       with([](auto& f) { f.data = lengthPrefixedUnits(1, 3 * 1024 * 1024 - 4); }), std::nullopt},
      {"region outside", with([](auto& f) { f.region.x = 0.5; }), kInvalid},
  });
}

// In 32-bit arithmetic, 4 + 0xFFFFFFFF wraps to 3, which would seem to lie inside the five-byte
// buffer below.
TEST(ValueRules, LengthPrefixedUnitsNeverOverflow) {
  // A length near 2^32 must not wrap the offset arithmetic.
  EXPECT_FALSE(isValidLengthPrefixedUnits(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1}));
  // Three bytes cannot hold the four-byte length, so reading it would run past the end.
  EXPECT_FALSE(isValidLengthPrefixedUnits(std::vector<std::uint8_t>{0, 0, 0}));
  // The length says 2 and two bytes follow: 4 + 2 = 6, exactly the size of the buffer.
  EXPECT_TRUE(isValidLengthPrefixedUnits(std::vector<std::uint8_t>{0, 0, 0, 2, 1, 1}));
}

// Far edges may pass 1 by a tiny rounding error: 0 + 1.000001 is accepted, while 0.5 + 0.5001 =
// 1.0001 is not. Sides must be at least 0.01, and NaN or infinity is rejected in any position
// tried.
TEST(ValueRules, NormalizedRect) {
  auto rect = [](double x, double y, double w, double h) {
    return [=] { validateNormalizedRect(x, y, w, h); };
  };
  expectCases({
      {"whole display", rect(0, 0, 1, 1), std::nullopt},
      {"tolerance right", rect(0, 0, 1.000001, 1), std::nullopt},
      {"past tolerance", rect(0, 0, 1.00001, 1), kInvalid},
      {"bottom past tolerance", rect(0, 0.5, 0.5, 0.5001), kInvalid},
      {"narrow", rect(0, 0, 0.0099, 1), kInvalid},
      {"smallest side", rect(0.99, 0.99, 0.01, 0.01), std::nullopt},
      {"negative x", rect(-0.1, 0, 0.5, 0.5), kInvalid},
      {"NaN x", rect(kNaN, 0, 0.5, 0.5), kInvalid},
      {"NaN height", rect(0, 0, 0.5, kNaN), kInvalid},
      {"-inf height", rect(0, 0, 0.5, -kInf), kInvalid},
      {"inf width", rect(0, 0, kInf, 0.5), kInvalid},
  });
}

// The hot spot is a fraction of the image from 0 to 1, both ends included for the values tried,
// and the image may have at most 256 pixels a side.
TEST(ValueRules, CursorShape) {
  auto with = [](auto change) {
    return [change] {
      // Starts on two limits at once, 256 pixels a side and a hot spot of 1.0, so the unchanged
      // row already proves that both bounds are inclusive.
      KivCursorShape shape{3, png(256, 256), 0.5, 1.0};
      change(shape);
      validate(shape);
    };
  };
  // The 131,073-byte row uses a small 16 by 16 image so that its length, one above 128 KiB, is the
  // cause. A PNG signature and header chunk take 33 bytes, so 32 cannot be complete.
  expectCases({
      {"valid 256x256, hot spot 1.0", with([](auto&) {}), std::nullopt},
      {"id -1", with([](auto& s) { s.id = -1; }), kInvalid},
      {"hot spot 1.01", with([](auto& s) { s.hotspotX = 1.01; }), kInvalid},
      {"hot spot NaN", with([](auto& s) { s.hotspotY = kNaN; }), kInvalid},
      {"257 wide", with([](auto& s) { s.png = png(257, 10); }), kInvalid},
      {"131,073 bytes", with([](auto& s) { s.png = png(16, 16, 131'073); }), kInvalid},
      {"131,072 bytes", with([](auto& s) { s.png = png(16, 16, 131'072); }), std::nullopt},
      {"32-byte PNG", with([](auto& s) { s.png = png(16, 16, 32); }), kInvalid},
  });
}

// The header is read at fixed offsets: the chunk length ends at 11, the chunk type starts at 12,
// and the fields from bit depth to interlace fill 24 to 28.
TEST(ValueRules, PngHeader) {
  const Bytes good = png(64, 64);
  EXPECT_EQ(pngDimensions(good.span(), 65'536), (KivPngSize{64, 64}));
  // Edits a copy, so good stays valid for the later rows and for the last check of this test.
  auto patched = [&](std::size_t index, std::uint8_t value) {
    std::vector<std::uint8_t> bytes(good.begin(), good.end());
    bytes[index] = value;
    return Bytes(std::move(bytes));
  };
  struct Case {
    const char* why;
    Bytes data;
    bool valid;
  };
  // A header chunk has a length of 13, so 14 is wrong. Depth 16 is legal PNG but refused here, and
  // 5 is not a PNG colour type.
  const Case cases[] = {
      {"signature", patched(1, 'Q'), false},    {"first chunk not IHDR", patched(12, 'X'), false},
      {"chunk length", patched(11, 14), false}, {"width 0", png(0, 64), false},
      {"height 32769", png(64, 32769), false},  {"16-bit", patched(24, 16), false},
      {"colour type 5", patched(25, 5), false}, {"colour type 3", patched(25, 3), true},
      {"compression 1", patched(26, 1), false}, {"filter 1", patched(27, 1), false},
      {"interlace 1", patched(28, 1), true},    {"interlace 2", patched(28, 2), false},
  };
  for (const auto& c : cases) {
    // Compares just whether there was an error, not which one.
    EXPECT_EQ(!errorOf([&] { pngDimensions(c.data.span(), 65'536); }).has_value(), c.valid)
        << c.why;
  }
  // The second argument is the largest size allowed in bytes. The same image passed with 65,536
  // above, so the limit of 32 is what rejects it.
  EXPECT_TRUE(errorOf([&] { pngDimensions(good.span(), 32); }).has_value());
}

// The finalized part must be a prefix of the text, and must equal it once the update is final.
// Both comparisons use canonical equivalence, so a composed and a decomposed accent match, but a
// prefix may not end between a letter and its accent.
TEST(ValueRules, DictationUpdate) {
  auto update = [](std::int64_t revision, std::string text, std::string finalized, bool isFinal) {
    // Copies the strings into the callable, because the parameters are gone by the time the row
    // runs.
    return [=] { validate(KivDictationUpdate{Uuid(), revision, text, finalized, isFinal}); };
  };
  expectCases({
      {"valid", update(1, "hello wor", "hello", false), std::nullopt},
      {"revision 0", update(0, "a", "", false), kInvalid},
      {"revision 2^31", update(2147483648LL, "a", "", false), kInvalid},
      {"revision 2^31-1", update(2147483647LL, "a", "", false), std::nullopt},
      {"text not beginning with finalized", update(1, "hello", "help", false), kInvalid},
      {"final but longer", update(1, "hello world", "hello", true), kInvalid},
      {"final and equal", update(1, "hello", "hello", true), std::nullopt},
      {"final, canonically equal", update(1, "caf\u00e9", "cafe\u0301", true), std::nullopt},
      {"prefix splits a character", update(1, "cafe\u0301", "cafe", false), kInvalid},
      {"16,384 units", update(1, std::string(16'384, 'a'), "", false), std::nullopt},
      {"16,385 units", update(1, std::string(16'385, 'a'), "", false), kInvalid},
      {"finalized 16,385 units", update(1, "", std::string(16'385, 'a'), false), kInvalid},
  });
}

// Length is counted in UTF-16 units, not bytes or characters.
TEST(ValueRules, TextRequest) {
  auto request = [](std::string text) {
    return [=] { validate(KivTextRequest{Uuid(), text, false}); };
  };
  std::string pairs;
  // Each emoji is 4 bytes and 2 units, so the string has 32,768 bytes but just 8,192 characters.
  // Counting bytes would reject it, and counting characters would let the extra "x" through.
  for (int i = 0; i < 8192; ++i) pairs += "\U0001F600";  // 16,384 UTF-16 units
  expectCases({
      {"empty", request(""), kInvalid},
      {"16,384 units", request(std::string(16'384, 'x')), std::nullopt},
      {"16,385 units", request(std::string(16'385, 'x')), kOversized},
      {"8,192 surrogate pairs", request(pairs), std::nullopt},
      {"8,192 pairs and one more unit", request(pairs + "x"), kOversized},
  });
}

// App names must come already trimmed, while spaces inside are fine. This is stricter than display
// names, where " Built-in " passes in the next test.
TEST(ValueRules, AppCatalogAndInstalledApp) {
  auto catalog = [](std::vector<KivInstalledApp> apps) {
    return [apps] { validate(KivAppCatalog{Uuid(), apps}); };
  };
  // Puts the index into the bundle id so that no two are equal; the shared name "App" is allowed,
  // since ids and not names must be unique.
  auto many = [](std::size_t n) {
    std::vector<KivInstalledApp> apps;
    for (std::size_t i = 0; i < n; ++i) apps.push_back({"org.app" + std::to_string(i), "App"});
    return apps;
  };
  expectCases({
      {"empty", catalog({}), std::nullopt},
      {"512", catalog(many(512)), std::nullopt},
      {"513", catalog(many(513)), kInvalid},
      {"duplicate bundle id", catalog({{"a.b", "One"}, {"a.b", "Two"}}), kInvalid},
      {"trailing space", catalog({{"a.b", "Name "}}), kInvalid},
      {"leading newline", catalog({{"a.b", "\nName"}}), kInvalid},
      {"empty name", catalog({{"a.b", ""}}), kInvalid},
      {"160 units", catalog({{"a.b", std::string(160, 'n')}}), std::nullopt},
      {"161 units", catalog({{"a.b", std::string(161, 'n')}}), kInvalid},
      {"control character", catalog({{"a.b", "A\u200bB"}}), kInvalid},
      {"bad bundle id", catalog({{"a..b", "Name"}}), kInvalid},
      {"inner spaces", catalog({{"a.b", "Visual Studio Code"}}), std::nullopt},
  });
}

// Hosts may be private addresses or .local names. The long host has 250 + 6 = 256 bytes and a
// valid ending, so its length is what fails.
TEST(ValueRules, RoutesAndDisplays) {
  auto routes = [](std::vector<KivConnectionRoute> r) {
    return [r] { validateConnectionRoutes(r); };
  };
  // Takes the list by value and copies it into the callable, which outlives the temporary in the
  // row.
  auto displays = [](std::vector<KivDisplayInfo> d) { return [d] { validateDisplays(d); }; };
  expectCases({
      {"routes valid", routes({{"192.168.1.2", 51535}, {"mac.local", 51535}}), std::nullopt},
      {"port 0", routes({{"192.168.1.2", 0}}), kInvalid},
      {"public", routes({{"203.0.113.5", 51535}}), kInvalid},
      {"256-byte host", routes({{std::string(250, 'a') + ".local", 1}}), kInvalid},
      {"displays valid", displays({{1, " Built-in ", 1512, 982}}), std::nullopt},
      {"id 0", displays({{0, "D", 1, 1}}), kInvalid},
      {"width 0", displays({{1, "D", 0, 1}}), kInvalid},
      {"height 32769", displays({{1, "D", 1, 32769}}), kInvalid},
      {"blank name", displays({{1, " \u00a0 ", 1, 1}}), kInvalid},
  });
}

// These rules answer with a bool, so they are called directly. Spaces around a name are allowed as
// long as something else remains.
TEST(ValueRules, Predicates) {
  EXPECT_TRUE(isValidName(std::string(255, 'n')));
  EXPECT_FALSE(isValidName(std::string(256, 'n')));
  EXPECT_FALSE(isValidName("   "));
  EXPECT_TRUE(isValidName("  x  "));
  EXPECT_FALSE(isValidName("a\tb"));

  for (const char* good : {"com.apple.Safari", "org.gnome.Nautilus", "firefox", "a-b.c-d"}) {
    EXPECT_TRUE(isValidBundleID(good)) << good;
  }
  // Dots must have text on both sides, and the characters must be ASCII letters, digits or hyphens
  // in the cases tried; the underscore and the accented letter are refused.
  for (const char* bad : {"", ".a", "a.", "a..b", "a b", "a_b", "\u00e9.a"}) {
    EXPECT_FALSE(isValidBundleID(bad)) << bad;
  }
  EXPECT_TRUE(isValidBundleID(std::string(255, 'a')));
  EXPECT_FALSE(isValidBundleID(std::string(256, 'a')));

  using Codecs = std::optional<std::vector<std::string>>;
  // A peer may leave the list out, so an absent list is valid.
  EXPECT_TRUE(isValidCodecList(std::nullopt));
  EXPECT_TRUE(isValidCodecList(Codecs{{"hevc"}}));
  // Naming the vector type makes this an optional that holds an empty list, a different case from
  // the absent list above.
  EXPECT_TRUE(isValidCodecList(Codecs{std::vector<std::string>{}}));
  EXPECT_FALSE(isValidCodecList(Codecs{{"HEVC"}}));
  EXPECT_FALSE(isValidCodecList(Codecs{{"hevc", "hevc"}}));
  EXPECT_FALSE(isValidCodecList(Codecs{{""}}));
  EXPECT_FALSE(isValidCodecList(Codecs{{"a", "b", "c", "d", "e", "f", "g", "h", "i"}}));
  EXPECT_FALSE(isValidCodecList(Codecs{{std::string(33, 'a')}}));

  using Versions = std::vector<std::optional<std::string>>;
  // An absent version is skipped, whereas an empty string below is rejected.
  EXPECT_TRUE(isValidVersionStrings(Versions{"1.2.3", std::nullopt}));
  EXPECT_TRUE(isValidVersionStrings(Versions{"...", "42"}));
  EXPECT_FALSE(isValidVersionStrings(Versions{"1.2a"}));
  EXPECT_FALSE(isValidVersionStrings(Versions{""}));
  EXPECT_FALSE(isValidVersionStrings(Versions{std::string(33, '1')}));

  EXPECT_TRUE(isValidMacActionList(std::vector<std::string>{"sleep", "windowLeft"}));
  EXPECT_FALSE(isValidMacActionList(std::vector<std::string>{"window-left"}));
  // Digits are refused as well as hyphens, so an action name is not checked by the looser bundle
  // id rule.
  EXPECT_FALSE(isValidMacActionList(std::vector<std::string>{"window2"}));
}

}  // namespace
}  // namespace kiv
