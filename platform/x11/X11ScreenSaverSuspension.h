#pragma once

// The screen saver and display power saving of one X server held off: while
// the object lives, the server neither starts its screen saver nor blanks or
// powers down the screen for idleness (MIT-SCREEN-SAVER suspension, which also
// suspends DPMS). It uses a connection of its own, because the server counts
// suspensions per client: destroying the object, or losing the connection,
// ends the suspension.
//
// Thread: the loop thread (the connection is used only there).

#include <memory>
#include <string>

#include "platform/x11/X11Connection.h"

namespace kiv {

class X11ScreenSaverSuspension {
 public:
  // Absent when there is no X server at `displayName` (empty: DISPLAY) or it
  // lacks the screen-saver extension, or refused the request.
  static std::unique_ptr<X11ScreenSaverSuspension> suspend(const std::string& displayName = {});

  ~X11ScreenSaverSuspension();
  X11ScreenSaverSuspension(const X11ScreenSaverSuspension&) = delete;
  X11ScreenSaverSuspension& operator=(const X11ScreenSaverSuspension&) = delete;

 private:
  explicit X11ScreenSaverSuspension(std::unique_ptr<X11Connection> connection);
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace kiv
