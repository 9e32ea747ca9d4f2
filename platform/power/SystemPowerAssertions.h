#pragma once

// The Linux backend of the power-assertion port.
//
//   "PreventUserIdleSystemSleep"   a systemd-logind "idle" block inhibitor taken
//                                  over the system bus (its file descriptor is
//                                  the handle; closing it releases the lock),
//                                  and the desktop session's own inhibitions
//                                  where their services answer on the session
//                                  bus, since desktops with idle logic of their
//                                  own (GNOME's power daemon, KDE's PowerDevil)
//                                  do not consult logind's idle locks:
//                                  org.gnome.SessionManager.Inhibit with the
//                                  suspend flag, and
//                                  org.freedesktop.PowerManagement.Inhibit
//   "PreventUserIdleDisplaySleep"  the X server's screen saver and DPMS blanking
//                                  suspended on the program's own X connection
//                                  (one suspension per assertion; the server
//                                  counts them), and the session's
//                                  org.freedesktop.ScreenSaver inhibited where
//                                  that service answers
//
// An assertion is held when any of its parts was granted. Every D-Bus call is
// asynchronous on a connection driven by the loop and bounded by `busTimeout`;
// `create` answers once every part has answered (or timed out). The session
// bus connection stays open while an inhibition lives, since the services drop
// the inhibitions of a caller that disconnects; releasing sends the services'
// UnInhibit without waiting for an answer. Services are never auto-started: a
// service that does not run is simply not asked.
//
// With no system bus, no logind, no session services or no X server, `create`
// answers absent and the caller simply stays unheld. Everything still held is
// released when the last copy of the port goes.
//
// Thread: the loop thread. Lifetime: the loop and the X connection must outlive
// every copy of the port and the answers of calls made through it.

#include <chrono>
#include <string>

#include "platform/loop/MainLoop.h"
#include "platform/power/PowerAssertionPort.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

struct SystemPowerOptions {
  // The name logind lists as the inhibitor's owner.
  std::string programName = "Pivra Companion";
  // The application identifier given to the desktop's session manager.
  std::string applicationID = "dev.tarnwick.kiv.companion";
  // The connection to the X server whose screen saver is held off, used on the
  // loop thread; null: no X server part.
  X11Connection* screenSaverConnection = nullptr;
  // The longest any D-Bus call may stay unanswered.
  std::chrono::microseconds busTimeout{std::chrono::milliseconds(500)};
  // The system bus address; empty: the system bus (LoopBus::systemAddress).
  std::string systemBusAddress;
  // The session bus address; empty: the session bus (LoopBus::sessionAddress).
  std::string sessionBusAddress;
};

PowerAssertionPort systemPowerAssertions(MainLoop& loop, SystemPowerOptions options = {});

}  // namespace kiv
