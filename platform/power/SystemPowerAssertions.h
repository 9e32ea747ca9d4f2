#pragma once

// The Linux backend of the power-assertion port.
//
//   "PreventUserIdleSystemSleep"   a systemd-logind "idle" block inhibitor taken
//                                  over the system bus; its file descriptor is
//                                  the handle, closing it releases the lock
//   "PreventUserIdleDisplaySleep"  the X server's screen saver and DPMS blanking
//                                  suspended on a connection of its own, and the
//                                  session's org.freedesktop.ScreenSaver
//                                  inhibited where that service answers; held
//                                  when either took it
//
// With no system bus, no logind or no X server, `create` answers absent at once
// (or after the D-Bus time-out) and the caller simply stays unheld. Everything
// still held is released when the last copy of the port goes.
//
// Thread: the loop thread.

#include <chrono>
#include <string>

#include "platform/power/PowerAssertionPort.h"

namespace kiv {

struct SystemPowerOptions {
  // The name logind lists as the inhibitor's owner.
  std::string programName = "Pivra Companion";
  // The X display whose screen saver is held off; empty: DISPLAY.
  std::string displayName;
  // The longest a D-Bus call may block the loop.
  std::chrono::microseconds busTimeout{std::chrono::milliseconds(500)};
  // The system bus address; empty: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
  std::string systemBusAddress;
  // The session bus address; empty: DBUS_SESSION_BUS_ADDRESS.
  std::string sessionBusAddress;
};

PowerAssertionPort systemPowerAssertions(SystemPowerOptions options = {});

}  // namespace kiv
