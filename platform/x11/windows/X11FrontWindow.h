#pragma once

// The front-window port over EWMH: what the window manager publishes on the
// root window and on its clients, and the requests it honours.
//
//   front window     _NET_ACTIVE_WINDOW, believed only while a compliant window
//                    manager runs (_NET_SUPPORTING_WM_CHECK answers itself)
//   frame            the client's geometry in root coordinates widened by its
//                    _NET_FRAME_EXTENTS (decorations included)
//   states           _NET_WM_STATE: full screen, hidden, maximised
//   may move/resize  _NET_WM_ALLOWED_ACTIONS when the window manager sets it;
//                    a window whose size hints fix its size never resizes
//   visible frame    the display's frame within _NET_WORKAREA (current
//                    desktop); where the work area spans several displays, the
//                    display's frame less the struts of the panels lying on it
//   apply            maximised states cleared (_NET_WM_STATE), then one
//                    _NET_MOVERESIZE_WINDOW as a pager's request, with
//                    north-west gravity at the outer frame's top left (the
//                    point `windowFrame` reports, so a frame read and applied
//                    again lands on the same pixel, whatever the border)
// `openWindows` gives every managed window the same way (see below).
// Root coordinates are global display points (scale 1). There is no access
// check on X11: `isTrusted` is always true.
//
// Without a window manager (or one without EWMH) there is no front window and
// the visible frame is the display's frame.
//
// Thread: the loop thread; the port has its own connection. Every operation
// makes a few round trips and never waits for the window manager to act. With
// a loop, `applyFrame` and `maximize` return at once and their requests go out
// one per loop round, in order (many windows never hold the loop for more than
// one window's round trips); a frame for a maximised or full-screen window
// (its state read when the request goes out) first asks the window manager to
// leave that state and holds the window's later requests until its notices
// show the state gone and its size changed (or 2 s passed: then the frame is
// not given), so that the size is given to the normal frame without the
// maximised decorations; a full-screen window is full screen again after it.
// The loop runs on meanwhile. Without a loop every request goes out at once and
// nothing is held.

#include <memory>
#include <string>
#include <variant>

#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/window/DesktopWindowsPort.h"
#include "platform/window/FrontWindowPort.h"
#include "platform/window/WindowRescue.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayUndo.h"

namespace kiv {

class X11FrontWindow {
 public:
  // `displayName` empty: DISPLAY. The port owns the connection. `loop` (which
  // must outlive the port) reads the window manager's notifications.
  static std::variant<FrontWindowPort, X11ConnectionError> open(const std::string& displayName = {},
                                                                MainLoop* loop = nullptr);
  // The managed windows on a connection of their own:
  //   windows          _NET_CLIENT_LIST (none without a compliant window manager)
  //   owner            _NET_WM_PID
  //   normal           _NET_WM_WINDOW_TYPE_NORMAL first among the window's
  //                    types, or no type and no WM_TRANSIENT_FOR
  //   maximise         one _NET_WM_STATE request for both directions
  static std::variant<DesktopWindowsPort, X11ConnectionError> openWindows(
      const std::string& displayName = {}, MainLoop* loop = nullptr);

  // Puts gathered windows back where they were, synchronously, on
  // `connection`: maximised and full-screen states left, each window's outer
  // (normal) frame moved to its home (asked again while the window manager
  // still places windows after a screen change), then maximised again where
  // it was, and full screen again where it had become so meanwhile. Waits on the
  // connection for at most `seconds`: for the ending program and its crash
  // helper, never on a running loop. True when every home held. A window gone
  // meanwhile is skipped; without a window manager nothing is done (false).
  static bool putWindowsBack(X11Connection& connection, const std::vector<X11WindowHome>& homes,
                             double seconds);
  // The most a put-back waits for the window manager: a bound against one that
  // never answers, well above what a busy machine's takes (it ends as soon as
  // every window reads back in place).
  static constexpr double kPutBackSeconds = 5;

  // Synchronous, on `connection`: every managed window's frame and state as
  // they are now (none without a window manager). Read before the outputs
  // change, for `bringWindowsOntoOutputs`.
  static std::vector<RescueCandidate> windowsAsTheyAre(X11Connection& connection);

  // Synchronous, on `connection`: the windows that no output (`outputs`, root
  // pixels) shows, now or where they were left (`asLeft`), are brought onto
  // `primary` by the rule of platform/window/WindowRescue.h, in their own
  // state, but for those of `homes` whose home an output shows (put back
  // already). A maximised or full-screen window leaves its state first, is
  // moved only once the window manager has given its normal size back
  // (within `seconds`), and takes the state again there. False when a window
  // stayed in its state and was left where it is.
  static bool bringWindowsOntoOutputs(X11Connection& connection,
                                      const std::vector<GlobalRect>& outputs,
                                      const GlobalRect& from, const GlobalRect& primary,
                                      const std::vector<RescueCandidate>& asLeft = {},
                                      const std::vector<X11WindowHome>& homes = {},
                                      double seconds = kPutBackSeconds);
};

}  // namespace kiv
