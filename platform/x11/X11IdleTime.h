#pragma once

// The seconds since the X server last saw input from any device, as the
// MIT-SCREEN-SAVER extension counts it (XTest's synthetic input counts too),
// and the declaration of user activity that resets it.
//
// Thread: the connection's thread. Absent when the extension is missing or
// the query fails.

#include <optional>

namespace kiv {

class X11Connection;

std::optional<double> x11IdleSeconds(X11Connection& connection);

// Declares the user active, as input would: the screen saver ends, a display
// that power saving switched off comes back on (DPMS), and the idle time
// starts again from 0. False when the server did not take the request.
bool x11DeclareUserActivity(X11Connection& connection);

}  // namespace kiv
