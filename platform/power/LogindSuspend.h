#pragma once

// Putting the computer to sleep through systemd-logind: one Suspend call on
// the system bus with `interactive` false, so logind decides by policy alone
// and never asks the user for a password. Bounded by `timeout`.
//
// Thread: any; blocks for at most `timeout`.

#include <chrono>
#include <string>

namespace kiv {

struct LogindSuspendRequest {
  // The system bus address; empty: DBUS_SYSTEM_BUS_ADDRESS, else the usual socket.
  std::string busAddress;
  std::chrono::microseconds timeout = std::chrono::seconds(1);
};

// True when logind accepted the request; false without a bus, without logind,
// when the policy refuses it, or on the time-out.
bool logindSuspend(const LogindSuspendRequest& request = {});

}  // namespace kiv
