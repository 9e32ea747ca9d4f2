#pragma once

// The desktop session's screen saver held off through its
// org.freedesktop.ScreenSaver service (KDE, Xfce, MATE, Cinnamon, LXQt...),
// whose own idle timers the X server's suspension does not reach.
//
// Life: `inhibit` connects to the session bus and calls Inhibit; the object
// keeps that connection, because services drop an inhibition whose caller
// disconnects. Destruction calls UnInhibit with the cookie, then disconnects.
//
// Thread: the loop thread. Each call is bounded by the time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/power/SdBusCall.h"

namespace kiv {

class SessionScreenSaverInhibit {
 public:
  struct Request {
    std::string application;
    std::string reason;
    std::chrono::microseconds timeout{std::chrono::milliseconds(500)};
    // The session bus; empty: DBUS_SESSION_BUS_ADDRESS.
    std::string busAddress;
  };

  // Absent when there is no session bus, no screen-saver service on it, or it refused.
  static std::unique_ptr<SessionScreenSaverInhibit> inhibit(const Request& request);

  ~SessionScreenSaverInhibit();
  SessionScreenSaverInhibit(const SessionScreenSaverInhibit&) = delete;
  SessionScreenSaverInhibit& operator=(const SessionScreenSaverInhibit&) = delete;

 private:
  SessionScreenSaverInhibit(sdbus::BusPtr bus, std::uint32_t cookie,
                            std::chrono::microseconds timeout);
  sdbus::BusPtr bus_;
  std::uint32_t cookie_;
  std::chrono::microseconds timeout_;
};

}  // namespace kiv
