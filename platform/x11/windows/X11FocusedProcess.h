#pragma once

// The process whose window has the keyboard focus, as the X server says: the
// focus window, or the nearest of its ancestors, that carries _NET_WM_PID (the
// client window an application names itself on; a window manager's frame
// around it does not). The accessibility reads use it to ask that application
// first, so that others, hung or busy, cost them nothing.
//
// Thread: whichever thread calls it, always the same one: the connection is
// opened at the first call, on that thread, and used only there. The function
// may outlive everything but itself.

#include <functional>
#include <optional>
#include <string>

namespace kiv {

// `displayName` empty: DISPLAY. The answer is none when there is no server, no
// focus window, or none of it and its ancestors names its process. A call makes
// a few round trips to the server.
std::function<std::optional<int>()> makeX11FocusedProcess(std::string displayName = {});

}  // namespace kiv
