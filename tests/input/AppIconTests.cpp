/*
 * Asks the catalog for application icons and checks the PNGs it returns, how long it keeps them
 * and when it draws them again. Answers come by callback, so the fixture's icon() runs a
 * virtual-time loop until one arrives; the worker test uses real time, because it measures a
 * delay. Some tests replace the catalog's renderIcon to count drawings or hold one up, then hand
 * over to the real renderer. The last two tests need no loop: they check the rule for accepting a
 * PNG and the request budget's arithmetic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "input/AppCatalog.h"
#include "input/AppShortcutRequestBudget.h"
#include "platform/loop/MainLoop.h"
#include "protocol/KivValueRules.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/IconFixture.h"
#include "tests/support/LoopPoster.h"

namespace kiv {
namespace {

class AppIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.program("app");
    // Twice the expected 64 pixels a side, so a correct result has to be scaled.
    ASSERT_TRUE(test::writePng(tree.path("icon.png"), 128, 128));
    catalog =
        AppCatalog::make(tree.environment(), {}, poster.post(), [this] { return loop.uptime(); });
  }

  std::string app(int i) { return "app" + std::to_string(i) + ".desktop"; }

  // An empty result means no icon. A timeout gives the same value but also fails the test through
  // EXPECT_TRUE; ASSERT_TRUE cannot be used in a function that returns a value.
  std::optional<Bytes> icon(const std::string& id) {
    std::optional<Bytes> png;
    bool done = false;
    catalog->iconPNG(id, [&](std::optional<Bytes> result) {
      png = std::move(result);
      done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, 10.0));
    return png;
  }

  test::DesktopFixture tree;
  MainLoop loop{MainLoop::Mode::virtualTime};
  test::LoopPoster poster{loop};
  std::shared_ptr<AppCatalog> catalog;
};

TEST_F(AppIconTest, IconsAreSixtyFourSquarePngsKeptForSixtyFourApps) {
  for (int i = 0; i < 66; ++i) tree.entry(0, app(i), "App", "Icon=" + tree.path("icon.png") + "\n");

  auto first = icon(app(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(pngDimensions(first->span(), 65'536), (KivPngSize{64, 64}));
  EXPECT_TRUE(icon(app(0)));  // a hit: does not move app0 to the end
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(icon(app(i)));
  EXPECT_EQ(catalog->iconOrder().size(), 64u);
  // app0 was asked for twice and is still at the front: the order is that of storing, not of last
  // use.
  EXPECT_EQ(catalog->iconOrder().front(), app(0));

  ASSERT_TRUE(icon(app(64)));  // the 65th evicts the first stored
  EXPECT_EQ(catalog->iconOrder().size(), 64u);
  EXPECT_EQ(catalog->iconOrder().front(), app(1));
  EXPECT_EQ(catalog->iconOrder().back(), app(64));

  // An application deleted after its icon was cached has no icon.
  std::filesystem::remove(tree.path("data0/applications/" + app(5)));
  EXPECT_FALSE(icon(app(5)));

  // Unlike a rescan after 30 seconds, invalidating drops the icons too.
  catalog->invalidate();
  EXPECT_TRUE(catalog->iconOrder().empty());
}

// The 30-second rescan keeps the icons it would draw the same way again, and
// draws anew what changed: the image file, or the entry's Icon value.
TEST_F(AppIconTest, RescanKeepsIconsOfUnchangedFiles) {
  ASSERT_TRUE(test::writePng(tree.path("b.png"), 128, 128));
  tree.entry(0, "a.desktop", "A", "Icon=" + tree.path("icon.png") + "\n");
  tree.entry(0, "b.desktop", "B", "Icon=" + tree.path("b.png") + "\n");
  // Atomic because drawings are counted on a worker, and shared so the count lives as long as the
  // callback that holds it.
  auto draws = std::make_shared<std::atomic<int>>(0);
  catalog->renderIcon = [draws](const std::string& path) {
    ++*draws;
    return AppCatalog::renderIconPNG(path);
  };
  ASSERT_TRUE(icon("a.desktop"));
  ASSERT_TRUE(icon("b.desktop"));
  EXPECT_EQ(*draws, 2);

  loop.advance(31);  // stale: the next request scans again
  ASSERT_TRUE(icon("a.desktop"));
  ASSERT_TRUE(icon("b.desktop"));
  EXPECT_EQ(*draws, 2) << "unchanged icons survive the rescan";
  EXPECT_EQ(catalog->iconOrder(), (std::deque<std::string>{"a.desktop", "b.desktop"}));

  // Each application changes in one way: b keeps its Icon value but the file behind it is new,
  // while a now names a different file.
  ASSERT_TRUE(test::writePng(tree.path("b.png"), 96, 96));               // a new image
  tree.entry(0, "a.desktop", "A", "Icon=" + tree.path("b.png") + "\n");  // another image
  loop.advance(31);
  ASSERT_TRUE(icon("a.desktop"));
  ASSERT_TRUE(icon("b.desktop"));
  // The two earlier drawings plus one for each application.
  EXPECT_EQ(*draws, 4);
  EXPECT_EQ(catalog->iconOrder(), (std::deque<std::string>{"a.desktop", "b.desktop"}));
}

// Drawing happens on a worker: a loop timer due while a large icon is being
// drawn fires on time, and the icon arrives afterwards.
TEST(AppIconWorker, LoopTimersFireWhileAnIconIsDrawn) {
  test::DesktopFixture tree;
  tree.program("app");
  ASSERT_TRUE(test::writePng(tree.path("large.png"), 1024, 1024));
  tree.entry(0, "large.desktop", "Large", "Icon=" + tree.path("large.png") + "\n");
  MainLoop loop;  // real time
  test::LoopPoster poster{loop};
  auto catalog =
      AppCatalog::make(tree.environment(), {}, poster.post(), [&loop] { return loop.uptime(); });
  // The drawing waits until the timer has fired (at most 20 s): drawn on the
  // loop thread, it would hold the timer back that long.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool drawing = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  catalog->renderIcon = [gate](const std::string& path) {
    std::unique_lock lock(gate->mutex);
    gate->drawing = true;
    // Checking `open` under the lock covers a spurious wake-up and a gate opened before the wait
    // began. After 20 seconds the drawing goes on regardless, so a held loop fails the test
    // instead of hanging it.
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    // Released before the slow part, or the loop's thread would block on the mutex when it looks
    // at the gate.
    lock.unlock();
    return AppCatalog::renderIconPNG(path);
  };
  auto drawing = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->drawing;
  };

  std::optional<Bytes> png;
  bool answered = false;
  catalog->iconPNG("large.desktop", [&](std::optional<Bytes> result) {
    png = std::move(result);
    answered = true;
  });
  // The timer is set only once the worker stands at the gate, so it falls due in the middle of a
  // drawing.
  ASSERT_TRUE(loop.runUntil(drawing, 20));
  const double due = loop.uptime() + 0.05;
  std::optional<double> firedAt;
  bool answeredBeforeTimer = false;
  auto timer = loop.after(0.05, [&] {
    firedAt = loop.uptime();
    // Noted before the gate opens; afterwards the icon may arrive at any time.
    answeredBeforeTimer = answered;
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  });
  ASSERT_TRUE(loop.runUntil([&] { return answered; }, 30));
  ASSERT_TRUE(firedAt);
  EXPECT_FALSE(answeredBeforeTimer);
  // Two seconds leave room for a busy machine and are still far below the 20 that a drawing on the
  // loop's thread would cost.
  EXPECT_LT(*firedAt - due, 2.0) << "the timer waited for the drawing";
  ASSERT_TRUE(png);
  EXPECT_EQ(pngDimensions(png->span(), 65'536), (KivPngSize{64, 64}));
}

TEST_F(AppIconTest, MissingOrBrokenIconsGiveNoneAndAreNotKept) {
  tree.write("broken.png", "not a png");
  // The index lists the directory and its size range, 8 to 512, so the bare name "vector" can be
  // found for a 64-pixel icon.
  tree.write("data0/icons/hicolor/index.theme",
             "[Icon Theme]\nDirectories=scalable/apps\n[scalable/apps]\nSize=64\nType=Scalable\n"
             "MinSize=8\nMaxSize=512\n");
  tree.write("data0/icons/hicolor/scalable/apps/vector.svg", test::svgRectangle(30, 30));
  tree.entry(0, "broken.desktop", "Broken", "Icon=" + tree.path("broken.png") + "\n");
  tree.entry(0, "none.desktop", "No icon");
  tree.entry(0, "unknown.desktop", "Unknown icon", "Icon=no-such-icon\n");
  tree.entry(0, "themed.desktop", "Themed", "Icon=vector\n");

  // In turn: a file that is no image, an entry without Icon, a name no theme has, an ID without an
  // entry, and an invalid ID.
  for (const char* id :
       {"broken.desktop", "none.desktop", "unknown.desktop", "missing.desktop", "bad id"}) {
    EXPECT_FALSE(icon(id)) << id;
  }
  // Checked before the themed icon, which is drawn successfully and would be stored.
  EXPECT_TRUE(catalog->iconOrder().empty());
  auto themed = icon("themed.desktop");
  ASSERT_TRUE(themed);
  EXPECT_EQ(test::decodePng({themed->begin(), themed->end()}).width(), 64);
}

TEST(AppIconRule, OnlySixtyFourSquarePngsWithinTheLimitPass) {
  // A PNG signature and IHDR header of the given size, padded to `total` bytes.
  auto png = [](std::uint32_t width, std::uint32_t height, std::size_t total) {
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (std::uint32_t v : {width, height}) {
      // PNG numbers are big-endian: 64 becomes 0, 0, 0, 0x40.
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((v >> shift) & 0xff);
    }
    // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods, all 0.
    for (std::uint8_t b : {8, 6, 0, 0, 0}) bytes.push_back(b);
    // The header so far is 29 bytes; four more make room for its checksum, so a result has at
    // least 33. The checksum stays zero, so the accepted cases show that the rule does not verify
    // it.
    bytes.resize(std::max(total, bytes.size() + 4), 0);
    return bytes;
  };
  EXPECT_TRUE(AppCatalog::acceptIconPNG(png(64, 64, 100)));
  // The limit is inclusive: 65,536 bytes pass, one more does not.
  EXPECT_TRUE(AppCatalog::acceptIconPNG(png(64, 64, 65'536)));
  EXPECT_FALSE(AppCatalog::acceptIconPNG(png(64, 64, 65'537))) << "over 65,536 bytes";
  EXPECT_FALSE(AppCatalog::acceptIconPNG(png(32, 32, 100))) << "not 64 x 64";
  EXPECT_FALSE(AppCatalog::acceptIconPNG(png(64, 65, 100))) << "not square";
  EXPECT_FALSE(AppCatalog::acceptIconPNG({1, 2, 3})) << "not a PNG";
}

TEST(AppShortcutRequestBudget, RefillsAtThirtyTwoASecondUpToSixtyFour) {
  AppShortcutRequestBudget budget;
  // A new budget holds 64 tokens, and calls at one and the same time add none.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(budget.consume(100.0)) << i;
  EXPECT_FALSE(budget.consume(100.0));
  // Half a second at 32 a second gives 16 tokens. The repeated calls at 100.5 add nothing further,
  // so the loop ends.
  int granted = 0;
  while (budget.consume(100.5)) ++granted;
  EXPECT_EQ(granted, 16);

  // A clock that goes backwards adds nothing; the fraction left stays.
  budget.tokens = 0.5;
  EXPECT_FALSE(budget.consume(90.0));
  EXPECT_FALSE(budget.consume(90.0));
  // Passes only if the refused calls moved the stored time back to 90: 1/64 s × 32 = 0.5, and with
  // the 0.5 left that makes one token. Measured from 100.5, this would still be a step backwards.
  // These fractions are exact in binary, so the sum is exactly 1.
  EXPECT_TRUE(budget.consume(90.0 + 1.0 / 64));  // 0.5 + 0.5
  // About 910 seconds would add over 29,000 tokens without the cap.
  budget.consume(1000.0);
  EXPECT_EQ(budget.tokens, 63);  // capped at 64 before the one taken

  // Refused although three tokens are there, and nothing is stored: a NaN kept as the last time
  // would make every later difference NaN too.
  for (double bad : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")}) {
    AppShortcutRequestBudget untouched;
    untouched.tokens = 3;
    untouched.lastTime = 5.0;
    EXPECT_FALSE(untouched.consume(bad));
    EXPECT_EQ(untouched.tokens, 3);
    EXPECT_EQ(untouched.lastTime, 5.0);
  }
}

}  // namespace
}  // namespace kiv
