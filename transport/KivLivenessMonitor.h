#pragma once

// The liveness probes of one connected channel: once `interval` seconds have
// passed since the hello or since the last answered probe, the channel sends a
// numbered `ping`; a probe that stays unanswered for `timeout` seconds means
// the phone stopped responding. At most one probe is outstanding.
//
// A plain value: the channel owns it from its `connected` transition until it
// closes, and drives it from a once-a-second check. Times are system uptime
// seconds (MainLoop::uptime).

#include <cstdint>
#include <optional>

namespace kiv {

struct KivLivenessMonitor {
  static constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << 63) - 1;

  struct Probe {
    std::uint64_t value = 0;
    double deadline = 0;  // uptime seconds at which it expires
  };

  double interval = 3;
  double timeout = 10;
  double nextProbe = 0;
  // The number of the last probe sent; always below 2^63.
  std::uint64_t sequence = 0;
  std::optional<Probe> pending;

  // A fresh monitor at `now`, numbering from a random starting point.
  static KivLivenessMonitor start(double now);
  // Same, with the 64 random bits given: (random mod (2^64 - 1)) + 1, low 63 bits.
  static KivLivenessMonitor start(double now, std::uint64_t random);

  // An outstanding probe whose deadline has come.
  bool overdue(double now) const { return pending && now >= pending->deadline; }
  // The once-a-second check when nothing is overdue: the number of a new probe
  // to send when one is due (it is then outstanding), else nothing.
  std::optional<std::uint64_t> probeDue(double now);
  // A `pong(value)` arrived: true when it answers the outstanding probe in
  // time, which clears it and schedules the next one `interval` from now.
  bool answer(std::uint64_t value, double now);
};

}  // namespace kiv
