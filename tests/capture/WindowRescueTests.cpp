// The rule for windows no output shows, as a table: two outputs side by side
// (the main one first) and the Pivra Display's area right of them.

#include "platform/window/WindowRescue.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The three areas touch without overlapping: the main output ends at x 1920, where the second
// starts, and that one ends at 3200, where the Pivra area starts.
const GlobalRect kMain{0, 0, 1920, 1080};
const GlobalRect kSecond{1920, 0, 1280, 800};
const GlobalRect kPivra{3200, 0, 1280, 800};
const std::vector<GlobalRect> kOutputs{kMain, kSecond};

// The parameters are not in the order of the struct's members, where minimized stands before
// maximized; designated initializers have to follow the struct.
FrontWindowState state(bool fullScreen, bool maximized, bool minimized) {
  return {.fullScreen = fullScreen, .minimized = minimized, .maximized = maximized};
}

TEST(WindowRescue, EachWindowGoesWhereAnOutputShowsItInItsOwnState) {
  struct Row {
    const char* what;
    GlobalRect frame;
    FrontWindowState state;
    std::optional<RescueMove> move;  // none: left where it is
  };
  // A moved window keeps its offset within the Pivra area: 3658 - 3200 = 458. The wide one is cut
  // from 2400 to 1920, which leaves x 0 as the one place it fits, and its y of 900 is pulled up to
  // 1080 - 400 = 680. The partly visible window has its centre at 2900 + 200 = 3100, still short
  // of 3200, and stays. Windows that must leave a state first carry an empty frame.
  const Row rows[] = {
      {"plain, on the main output: stays", {100, 120, 400, 300}, {}, std::nullopt},
      {"plain, on the second output: stays, not taken to the main one",
       {2100, 200, 400, 300},
       {},
       std::nullopt},
      {"partly visible, its centre on an output: stays", {2900, 100, 400, 300}, {}, std::nullopt},
      {"plain, on the Pivra area: onto the main output at its offset",
       {3658, 225, 502, 375},
       {},
       RescueMove{.window = 1, .frame = {458, 225, 502, 375}}},
      {"wider than the main output, far right: capped and kept inside",
       {4000, 900, 2400, 400},
       {},
       RescueMove{.window = 1, .frame = {0, 680, 1920, 400}}},
      {"minimised on the Pivra area: its frame moves, it stays minimised",
       {3300, 300, 400, 300},
       state(false, false, true),
       RescueMove{.window = 1, .frame = {100, 300, 400, 300}}},
      {"maximised on the Pivra area: leaves that state first, takes it again",
       {3200, 0, 1280, 800},
       state(false, true, false),
       RescueMove{.window = 1, .leaveMaximized = true, .frame = {}}},
      {"full screen on the Pivra area: leaves that state first, takes it again",
       {3200, 0, 1280, 800},
       state(true, false, false),
       RescueMove{.window = 1, .leaveFullScreen = true, .frame = {}}},
      {"full screen on an output: stays", kMain, state(true, false, false), std::nullopt},
      {"no frame to speak of: left alone", {3300, 10, 0, 0}, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The window is numbered 1 to match the moves in the table.
    const auto moves = rescueMoves({{1, row.frame, row.state}}, kOutputs, kPivra, kMain);
    if (!row.move) {
      EXPECT_TRUE(moves.empty());
      continue;
    }
    // Fatal, because moves[0] is read next.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], *row.move) << moves[0].frame.x << "," << moves[0].frame.y << " "
                                   << moves[0].frame.width << "x" << moves[0].frame.height;
  }
  // The main rectangle is still passed here, so it is the empty output list that stops the move.
  EXPECT_TRUE(rescueMoves({{1, {3300, 10, 400, 300}, {}}}, {}, kPivra, kMain).empty())
      << "no output: nothing moves";
}

TEST(WindowRescue, ANormalFrameStaysWhereAnOutputShowsIt) {
  struct Row {
    const char* what;
    GlobalRect normal;
    std::optional<GlobalRect> placed;
  };
  // An empty placed means the normal frame is kept. The last row moves by the Pivra area's origin,
  // 4019 - 3200 = 819, with y and size unchanged.
  const Row rows[] = {
      {"its own place on the main output, from before the mode", {820, 293, 280, 493}, {}},
      {"its own place on the second output", {2000, 100, 600, 400}, {}},
      {"made full screen during the mode: its normal frame on the Pivra area",
       {4019, 273, 280, 493},
       GlobalRect{819, 273, 280, 493}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(rescuedNormalFrame(row.normal, kOutputs, kPivra, kMain), row.placed);
  }
}

}  // namespace
}  // namespace kiv
