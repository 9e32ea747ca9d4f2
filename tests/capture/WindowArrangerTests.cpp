/*
 * Tests window arranging at three levels: the geometry of a layout, the sentence for each failure,
 * and whole arrange calls against a simulated window system. The fixture hands the simulation's
 * port and a display list to the code under test and turns a thrown FailureError into an optional
 * value. Tests prepare the simulation's state before a call, then read from it the applied frames
 * and how often the front window was asked for.
 */
#include "capture/WindowArranger.h"

#include <gtest/gtest.h>

#include "platform/window/SimulatedFrontWindow.h"

namespace kiv {
namespace {

using WindowArranger::Failure;
using WindowArranger::Layout;

TEST(WindowArranger, TargetFrames) {
  struct Row {
    const char* what;
    Layout layout;
    GlobalRect window;
    GlobalRect visible;
    GlobalRect target;
  };
  const GlobalRect wide{10, 25, 1439, 875};
  // Half of 1439 is cut down to 719, so the left half covers x 10 to 728, the right half starts at
  // 730 and column 729 stays free. Centring gives 10 + (1439 - 300) / 2 = 579.5, rounded to 580,
  // and 25 + (875 - 200) / 2 = 362.5, rounded to 363. A window larger than the area is first cut
  // to its size, which leaves an offset of zero.
  const Row rows[] = {
      {"left half of an odd width", Layout::left, {0, 0, 300, 200}, wide, {10, 25, 719, 875}},
      {"right half leaves the middle column free",
       Layout::right,
       {0, 0, 300, 200},
       wide,
       {10 + 1439 - 719, 25, 719, 875}},
      {"fill", Layout::fill, {0, 0, 300, 200}, wide, wide},
      {"center", Layout::center, {500, 500, 300, 200}, wide, {580, 363, 300, 200}},
      {"center rounds halves away from zero",
       Layout::center,
       {0, 0, 50, 50},
       {0, 0, 101, 101},
       {26, 26, 50, 50}},
      {"center of a larger window sits at the top-left",
       Layout::center,
       {0, 0, 3000, 2000},
       wide,
       {10, 25, 1439, 875}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WindowArranger::targetFrame(row.layout, row.window, row.visible), row.target)
        << row.what;
  }
}

TEST(WindowArranger, FailureSentences) {
  EXPECT_EQ(WindowArranger::description(Failure::permission),
            "Allow Accessibility for Pivra Companion to arrange windows.");
  EXPECT_EQ(WindowArranger::description(Failure::noWindow),
            "There\u2019s no window in front to arrange. Click one first.");
  EXPECT_EQ(WindowArranger::description(Failure::cannotMove),
            "That window can\u2019t be moved or resized.");
  EXPECT_EQ(WindowArranger::description(Failure::noDisplay),
            "The display you\u2019re viewing isn\u2019t available.");
  // The exception carries the same sentence as description; what() returns a C string, so the text
  // is compared and not the pointer.
  EXPECT_STREQ(WindowArranger::FailureError(Failure::noWindow).what(),
               "There\u2019s no window in front to arrange. Click one first.");
}

struct ArrangerFixture : ::testing::Test {
  SimulatedFrontWindow manager;
  std::vector<DisplayFrame> displays{{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}};

  // Also called by hand inside a test to start again from a known state. It resets the simulation
  // but not displays, so a test that changes the list must restore it.
  void SetUp() override {
    manager.state() = SimulatedFrontWindow::State{};
    // The visible area of a display starts 30 below its top, which leaves 1050 of the 1080 on
    // display 2.
    manager.state().topInset = 30;
    manager.state().windows[42] = {{100, 100, 400, 300}, {}, true, true};
    manager.state().active = 42;
  }
  // Returns nullopt on success. The default is display 2, whose origin is not zero, so a frame
  // computed without the display's offset would show up. An exception of another type is not
  // caught and fails the test.
  std::optional<Failure> arrange(Layout layout, std::uint32_t display = 2) {
    try {
      WindowArranger::arrange(manager.port(), displays, layout, display);
      return std::nullopt;
    } catch (const WindowArranger::FailureError& error) {
      return error.failure;
    }
  }
};

TEST_F(ArrangerFixture, AppliesTheLayoutWithinTheVisibleFrame) {
  // The two calls build on each other: the right half makes the window 960 wide and 1050 high, and
  // centring then starts from that size. Its x is 1440 + (1920 - 960) / 2 = 1440 + 480, and its y
  // stays 30 as the height already fills the area.
  EXPECT_FALSE(arrange(Layout::right));
  EXPECT_FALSE(arrange(Layout::center));
  ASSERT_EQ(manager.state().applied.size(), 2u);
  EXPECT_EQ(manager.state().applied[0],
            (SimulatedFrontWindow::Applied{42, {1440 + 960, 30, 960, 1050}, true}));
  EXPECT_EQ(manager.state().applied[1],
            (SimulatedFrontWindow::Applied{42, {1440 + 480, 30, 960, 1050}, false}));
}

TEST_F(ArrangerFixture, RefusesInOrderAndChangesNothing) {
  struct Row {
    const char* what;
    std::function<void(SimulatedFrontWindow::State&, std::vector<DisplayFrame>&)> setUp;
    Layout layout;
    Failure expected;
  };
  // Some rows break two things at once, and the expected failure tells which check comes first:
  // without trust and without displays the answer is permission. In "frame unreadable" the active
  // window is 7, which has no entry in windows.
  const Row rows[] = {
      {"not trusted comes first", [](auto& s, auto& d) { s.trusted = false, d.clear(); },
       Layout::left, Failure::permission},
      {"unknown display before any window",
       [](auto& s, auto& d) { s.active.reset(), d.pop_back(); }, Layout::left, Failure::noDisplay},
      {"no displays at all", [](auto&, auto& d) { d.clear(); }, Layout::fill, Failure::noDisplay},
      {"no active window", [](auto& s, auto&) { s.active.reset(); }, Layout::left,
       Failure::noWindow},
      {"minimised", [](auto& s, auto&) { s.windows[42].state.minimized = true; }, Layout::center,
       Failure::noWindow},
      {"frame unreadable", [](auto& s, auto&) { s.active = 7; }, Layout::left, Failure::noWindow},
      {"full screen, even centred",
       [](auto& s, auto&) { s.windows[42].state.fullScreen = true, s.windows[42].movable = false; },
       Layout::center, Failure::cannotMove},
      {"not movable", [](auto& s, auto&) { s.windows[42].movable = false; }, Layout::center,
       Failure::cannotMove},
      {"not resizable", [](auto& s, auto&) { s.windows[42].resizable = false; }, Layout::fill,
       Failure::cannotMove},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    auto saved = displays;
    row.setUp(manager.state(), displays);
    const int queriesBefore = manager.state().frontWindowQueries;
    EXPECT_EQ(arrange(row.layout), row.expected);
    // These two failures must be settled before the front window is asked for, so the query count
    // may not move.
    if (row.expected == Failure::permission || row.expected == Failure::noDisplay) {
      EXPECT_EQ(manager.state().frontWindowQueries, queriesBefore) << "asked for the window";
    }
    EXPECT_TRUE(manager.state().applied.empty());
    displays = saved;
  }
  // A window that cannot be resized can still be centred.
  SetUp();
  // The 400x300 window fits the visible area, so centring it needs a move but no change of size.
  manager.state().windows[42].resizable = false;
  EXPECT_FALSE(arrange(Layout::center));
}

}  // namespace
}  // namespace kiv
