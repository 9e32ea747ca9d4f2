#pragma once

// Screen-parameter changes from RandR: the screen's size, a CRTC (a display
// moved, resized, rotated, switched on or off) or an output (a display plugged
// in or out) changed. The X server sends several notices for one change (an
// output switched off gives a screen, a CRTC and an output notice); they are
// told to the owner as one `onChange`, after every notice read so far.
//
// Life: `open` gives a connection of its own watched on the loop, or an error;
// destroying the object ends the watch, and an `onChange` already scheduled
// then does nothing. A server that goes away ends the notices silently.
//
// Thread: the loop thread. `onChange` runs there, never inside `open`.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/loop/MainLoop.h"
#include "platform/x11/display/X11Mirroring.h"

namespace kiv {

class X11Connection;

class X11ScreenChanges {
 public:
  // `displayName` empty: the DISPLAY environment variable. Needs RandR 1.2.
  static std::variant<std::unique_ptr<X11ScreenChanges>, X11DisplayError> open(
      const std::string& displayName, MainLoop& loop);
  ~X11ScreenChanges();
  X11ScreenChanges(const X11ScreenChanges&) = delete;
  X11ScreenChanges& operator=(const X11ScreenChanges&) = delete;

  // One call per batch of notices (see above).
  std::function<void()> onChange;

  // Reads the pending notices; the loop's watch calls it.
  void processEvents();

 private:
  X11ScreenChanges(std::unique_ptr<X11Connection> connection, MainLoop& loop, int eventBase);

  std::unique_ptr<X11Connection> connection_;
  MainLoop& loop_;
  int eventBase_;
  MainLoop::Handle watch_;
  // Shared with the scheduled report, which finds it gone after destruction.
  std::shared_ptr<bool> reportPending_ = std::make_shared<bool>(false);
};

}  // namespace kiv
