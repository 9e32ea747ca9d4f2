#pragma once

// A systemd-logind inhibitor lock taken over the system bus with sd-bus.
//
// The lock is the returned file descriptor: logind holds it as long as any copy
// of the descriptor is open, so closing it releases the lock, and so does the
// end of the process. Only the "idle" kind is taken here, in "block" mode: it
// stops logind's automatic suspend after the idle time, never a suspend the
// user asks for (that would be the "sleep" kind).
//
// Thread: any; the call blocks for at most `timeout` (connecting to the bus and
// the method call each get it). No bus, no logind or a refusal give absent.

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/UniqueFd.h"

namespace kiv {

struct LogindInhibitRequest {
  std::string who;  // the program's name as logind lists it
  std::string why;  // the reason, shown by `systemd-inhibit --list`
  std::chrono::microseconds timeout{std::chrono::milliseconds(500)};
  // The system bus; empty: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
  std::string busAddress;
};

std::optional<UniqueFd> takeLogindIdleInhibitor(const LogindInhibitRequest& request);

}  // namespace kiv
