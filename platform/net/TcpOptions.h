#pragma once

// Socket options of every phone connection: no-delay, keep-alive probes, and a
// bound on the bytes the kernel holds unsent, so that a write that completes
// means the data is close to the phone rather than parked in a deep buffer.

#include <optional>

#include "platform/net/NetError.h"

namespace kiv {

struct TcpOptions {
  bool noDelay = true;
  bool keepAlive = true;
  int keepAliveIdleSeconds = 10;
  int keepAliveIntervalSeconds = 5;
  int keepAliveProbeCount = 3;
  // TCP_NOTSENT_LOWAT in bytes; no value leaves the kernel's default (unbounded).
  std::optional<int> notSentLowWater = 128 * 1024;
};

// Applies the options to a TCP socket; the first failing option's error.
std::optional<NetError> applyTcpOptions(int fd, const TcpOptions& options);

}  // namespace kiv
