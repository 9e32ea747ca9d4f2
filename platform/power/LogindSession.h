#pragma once

// The user's login session as systemd-logind sees it: whether its screen is
// locked (the session's LockedHint, which screen lockers set). Read with one
// bounded call on the system bus; the session is logind's "auto" session, the
// one this process belongs to (or the user's display session).
//
// Thread: any; blocks for at most `timeout`.

#include <chrono>
#include <optional>
#include <string>

namespace kiv {

struct LogindSessionRequest {
  // The system bus address; empty: DBUS_SYSTEM_BUS_ADDRESS, else the usual socket.
  std::string busAddress;
  std::chrono::microseconds timeout = std::chrono::milliseconds(250);
};

// The LockedHint; absent without a bus, without logind, or without a session.
std::optional<bool> logindScreenLocked(const LogindSessionRequest& request = {});

}  // namespace kiv
