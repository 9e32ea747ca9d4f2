#pragma once

// The one rule for windows that no output shows (opened on the Pivra Display
// while the mode was on, full screen or maximised there, or left where an
// output was): which of them move, where, and which state each leaves first
// and takes again. Both rescues use it: the arrangement's, on the loop while
// the program runs, and the synchronous one of the display undo, on the way
// out, in the crash helper and at the next launch. They only carry out the
// moves.
//
// A window counts by the centre of its frame. One an output shows stays where
// it is. Any other goes onto `target` (the main output), at its offset from
// the top left of `from` (the area it was left in), kept inside, in its own
// state: minimised stays minimised (its frame moves); a maximised or
// full-screen window first leaves that state (the window manager gives back
// its own, normal frame), then that normal frame is placed by
// `rescuedNormalFrame` and the window takes its state again, on the output
// that now holds its normal frame.
//
// Coordinates: global desktop pixels (root window, y down); frames are outer
// frames. Pure values: any thread.

#include <optional>
#include <vector>

#include "platform/window/FrontWindowPort.h"

namespace kiv {

struct RescueCandidate {
  WindowID window = 0;
  // Where the window was left: its frame while the mode's area still existed.
  GlobalRect frame;
  FrontWindowState state;
};

struct RescueMove {
  WindowID window = 0;
  // States to leave (waiting until the window manager has), and take again
  // once the normal frame is placed.
  bool leaveFullScreen = false;
  bool leaveMaximized = false;
  // For a window in neither state: its new frame.
  GlobalRect frame;
  bool leavesState() const { return leaveFullScreen || leaveMaximized; }
  bool operator==(const RescueMove&) const = default;
};

// Whether an output shows the frame's centre.
bool shownOnOutput(const GlobalRect& frame, const std::vector<GlobalRect>& outputs);

// The moves for `windows`, in their order; none without an output or with an
// empty `target`.
std::vector<RescueMove> rescueMoves(const std::vector<RescueCandidate>& windows,
                                    const std::vector<GlobalRect>& outputs, const GlobalRect& from,
                                    const GlobalRect& target);

// Where a rescued window's normal frame goes once it has left its state: none
// (it stays) when an output shows it, its own place from before; otherwise
// onto `target` as above.
std::optional<GlobalRect> rescuedNormalFrame(const GlobalRect& normal,
                                             const std::vector<GlobalRect>& outputs,
                                             const GlobalRect& from, const GlobalRect& target);

}  // namespace kiv
