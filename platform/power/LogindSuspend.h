#pragma once

// Putting the computer to sleep through systemd-logind: one Suspend call on
// the system bus with `interactive` false, so logind decides by policy alone
// and never asks the user for a password. Asynchronous on the loop: the call
// goes out at once on a connection of its own and the answer comes back as
// loop work, bounded by `timeout`.
//
// Thread: the loop thread; `done` runs on it later, never inside the call.
// The loop must outlive the call's time-out.

#include <chrono>
#include <functional>
#include <string>

#include "platform/loop/MainLoop.h"

namespace kiv {

struct LogindSuspendRequest {
  // The system bus address; empty: the system bus (LoopBus::systemAddress).
  std::string busAddress;
  std::chrono::microseconds timeout = std::chrono::seconds(5);
};

// `done` gets true when logind accepted the request; false without a bus,
// without logind, when the policy refuses it, or on the time-out.
void logindSuspend(MainLoop& loop, const LogindSuspendRequest& request,
                   std::function<void(bool accepted)> done);

}  // namespace kiv
