#pragma once

// The seconds since the X server last saw input from any device, as the
// MIT-SCREEN-SAVER extension counts it (XTest's synthetic input counts too).
//
// Thread: the connection's thread. Absent when the extension is missing or
// the query fails.

#include <optional>

namespace kiv {

class X11Connection;

std::optional<double> x11IdleSeconds(X11Connection& connection);

}  // namespace kiv
