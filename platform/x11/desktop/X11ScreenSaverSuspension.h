#pragma once

// The screen saver and display power saving of one X server held off: while
// the object lives, the server neither starts its screen saver nor blanks or
// powers down the screen for idleness (MIT-SCREEN-SAVER suspension, which also
// suspends DPMS). The server counts suspensions per client, so several objects
// share the program's one connection: each adds one suspension, and destroying
// it takes that one away; losing the connection ends them all.
//
// Thread: the loop thread (the connection's own). Lifetime: the connection
// must outlive every object made on it.

#include <memory>

#include "platform/x11/X11Connection.h"

namespace kiv {

class X11ScreenSaverSuspension {
 public:
  // Whether the server can suspend its screen saver (the extension at version
  // 1.1 or later). Asks the server (a round trip): ask once per connection.
  static bool supported(X11Connection& connection);
  // Adds one suspension on `connection`; the request is sent, not waited for.
  // Absent when the connection is lost. Call only where `supported` said yes.
  static std::unique_ptr<X11ScreenSaverSuspension> suspend(X11Connection& connection);

  ~X11ScreenSaverSuspension();
  X11ScreenSaverSuspension(const X11ScreenSaverSuspension&) = delete;
  X11ScreenSaverSuspension& operator=(const X11ScreenSaverSuspension&) = delete;

 private:
  explicit X11ScreenSaverSuspension(X11Connection& connection) : connection_(connection) {}
  X11Connection& connection_;
};

}  // namespace kiv
