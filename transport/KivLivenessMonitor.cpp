/*
 * Issues the pings of one channel and judges the pongs: probeDue stores a probe in pending, which
 * blocks further probes until a matching answer clears it and moves nextProbe on.
 */
#include "transport/KivLivenessMonitor.h"

#include <limits>
#include <random>

namespace kiv {

KivLivenessMonitor KivLivenessMonitor::start(double now) {
  std::random_device source;
  std::uint64_t random = (std::uint64_t{source()} << 32) | source();
  return start(now, random);
}

KivLivenessMonitor KivLivenessMonitor::start(double now, std::uint64_t random) {
  constexpr std::uint64_t kSpan = std::numeric_limits<std::uint64_t>::max();  // 2^64 - 1 values
  KivLivenessMonitor monitor;
  monitor.nextProbe = now + monitor.interval;
  // The remainder is at most 2^64 - 2, so adding 1 cannot wrap; the mask can still give 0, as
  // random = 2^63 - 1 does.
  monitor.sequence = ((random % kSpan) + 1) & kSequenceMask;
  return monitor;
}

std::optional<std::uint64_t> KivLivenessMonitor::probeDue(double now) {
  if (pending || now < nextProbe) return std::nullopt;
  sequence = (sequence + 1) & kSequenceMask;
  pending = Probe{sequence, now + timeout};
  return sequence;
}

bool KivLivenessMonitor::answer(std::uint64_t value, double now) {
  // A pong exactly at the deadline is too late, in step with overdue.
  if (!pending || pending->value != value || !(pending->deadline > now)) return false;
  pending.reset();
  nextProbe = now + interval;
  return true;
}

}  // namespace kiv
