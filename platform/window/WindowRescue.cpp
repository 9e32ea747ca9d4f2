/*
 * Decides which windows are moved onto the target and where, without touching any window.
 * rescueMoves makes the first pass; for a window that must leave a state, rescuedNormalFrame
 * places the normal frame afterwards.
 */
#include "platform/window/WindowRescue.h"

#include <algorithm>

namespace kiv {

bool shownOnOutput(const GlobalRect& frame, const std::vector<GlobalRect>& outputs) {
  // A frame at x 1900, 200 wide, has its centre at 2000, so an output spanning 0 to 1920 does not
  // count as showing it, despite the visible strip.
  const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  return std::any_of(outputs.begin(), outputs.end(),
                     [&](const GlobalRect& output) { return output.contains(cx, cy); });
}

std::vector<RescueMove> rescueMoves(const std::vector<RescueCandidate>& windows,
                                    const std::vector<GlobalRect>& outputs, const GlobalRect& from,
                                    const GlobalRect& target) {
  std::vector<RescueMove> moves;
  if (outputs.empty() || target.isEmpty()) return moves;
  for (const auto& candidate : windows) {
    if (candidate.frame.isEmpty() || shownOnOutput(candidate.frame, outputs)) continue;
    RescueMove move{.window = candidate.window,
                    .leaveFullScreen = candidate.state.fullScreen,
                    .leaveMaximized = candidate.state.maximized,
                    .frame = {}};
    // The frame stays empty for a maximised or full-screen window, whose normal frame is not known
    // yet.
    if (!move.leavesState()) move.frame = placedOn(candidate.frame, from, target);
    moves.push_back(move);
  }
  return moves;
}

std::optional<GlobalRect> rescuedNormalFrame(const GlobalRect& normal,
                                             const std::vector<GlobalRect>& outputs,
                                             const GlobalRect& from, const GlobalRect& target) {
  if (normal.isEmpty() || shownOnOutput(normal, outputs) || target.isEmpty()) return std::nullopt;
  return placedOn(normal, from, target);
}

}  // namespace kiv
