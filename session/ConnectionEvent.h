#pragma once

// What happened to sharing, for the connection report's short log of this launch.
//
// `ConnectionEventLog` keeps at most 60 entries, oldest first, in memory only: each
// launch starts empty. A repeat of the last event is folded into that entry, which
// keeps its first date.
//
// Thread: the loop thread. Dates are wall-clock dates.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

namespace kiv {

enum class ConnectionEvent {
  opened,
  sharingStarted,
  sharingStopped,
  networkChanged,
  waitingForNetwork,
  listenerReady,
  listenerFailed,
  retryScheduled,
  retryPaused,
  sleeping,
  waking,
  connectedLocal,
  connectedTailscale,
  disconnected,
  displayChanged,
  streamReady,
  streamFailed,
  checked,
  autoStarted,
  pivraOnlyOn,
  pivraOnlyOff,
  pivraOnlyReapplied,
  wakeRequested,
  sleepRequested,
  otherDisplaysDark,
  otherDisplaysLit,
};
inline constexpr std::size_t kConnectionEventCount = 26;

std::string_view rawValue(ConnectionEvent event);
// The journal's line for the events a person reading the log acts on (a phone
// came or left, sharing waits for a network or began or ended); empty for the
// rest, which the connection report lists.
std::string_view journalLine(ConnectionEvent event);
std::optional<ConnectionEvent> connectionEventFromRawValue(std::string_view text);

struct DiagnosticEvent {
  std::chrono::system_clock::time_point date;
  ConnectionEvent event;
  bool operator==(const DiagnosticEvent&) const = default;
};

class ConnectionEventLog {
 public:
  static constexpr std::size_t kCapacity = 60;

  // Appends (date, event) unless the last entry holds the same event. Returns
  // whether the log changed.
  bool record(std::chrono::system_clock::time_point date, ConnectionEvent event);
  const std::deque<DiagnosticEvent>& entries() const { return entries_; }

 private:
  std::deque<DiagnosticEvent> entries_;
};

}  // namespace kiv
