#pragma once

// The token bucket with which the session limits the phone's application
// requests: bursts of 64 icon requests, 32 a second sustained; plus the time
// stamps of the last accepted catalog request and application launch, which the
// session reads and writes itself. A plain value held by the session; it resets
// it (assigning a default-made one) when a phone connection begins or ends.
//
// Thread: the loop thread. Times are seconds of system uptime.

#include <optional>

namespace kiv {

struct AppShortcutRequestBudget {
  static constexpr double kCapacity = 64;
  static constexpr double kRefillPerSecond = 32;

  double tokens = kCapacity;
  std::optional<double> lastTime;            // when consume last ran
  std::optional<double> lastCatalogTime;     // last accepted catalog request (session's)
  std::optional<double> lastActivationTime;  // last accepted launch (session's)

  // True when a request may go ahead. A time that is not finite is refused and
  // changes nothing; a clock that went backwards adds no tokens; a fraction of a
  // token stays for the next refill.
  bool consume(double now);
};

}  // namespace kiv
