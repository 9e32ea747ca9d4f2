/*
 * Converts connection events to their fixed names and back, words the few that go to the journal,
 * and appends events to the bounded log. An event's integer value is its index in the name table,
 * and both conversions rely on that.
 */
#include "session/ConnectionEvent.h"

#include <array>

namespace kiv {
namespace {

// Must follow the enum's order: opened has value 0 and takes the first name. The compiler rejects
// too many names, but too few leave empty ones at the end.
constexpr std::array<std::string_view, kConnectionEventCount> kNames = {
    "opened",
    "sharingStarted",
    "sharingStopped",
    "networkChanged",
    "waitingForNetwork",
    "listenerReady",
    "listenerFailed",
    "retryScheduled",
    "retryPaused",
    "sleeping",
    "waking",
    "connectedLocal",
    "connectedTailscale",
    "disconnected",
    "displayChanged",
    "streamReady",
    "streamFailed",
    "checked",
    "autoStarted",
    "pivraOnlyOn",
    "pivraOnlyOff",
    "pivraOnlyReapplied",
    "wakeRequested",
    "sleepRequested",
    "otherDisplaysDark",
    "otherDisplaysLit",
};

}  // namespace

std::string_view rawValue(ConnectionEvent event) {
  return kNames.at(static_cast<std::size_t>(event));
}

std::string_view journalLine(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::sharingStarted:
      return "Sharing started.";
    case ConnectionEvent::sharingStopped:
      return "Sharing stopped.";
    case ConnectionEvent::waitingForNetwork:
      return "Sharing waits for a network: no address is on offer.";
    case ConnectionEvent::connectedLocal:
      return "A phone connected over the local network.";
    case ConnectionEvent::connectedTailscale:
      return "A phone connected over Tailscale.";
    case ConnectionEvent::disconnected:
      return "The phone disconnected.";
    default:
      return {};
  }
}

std::optional<ConnectionEvent> connectionEventFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ConnectionEvent>(i);
  }
  return std::nullopt;
}

bool ConnectionEventLog::record(std::chrono::system_clock::time_point date, ConnectionEvent event) {
  // Only the newest entry is compared: sleeping, sleeping, waking, sleeping leaves three entries.
  // A folded repeat returns false.
  if (!entries_.empty() && entries_.back().event == event) return false;
  entries_.push_back({date, event});
  while (entries_.size() > kCapacity) entries_.pop_front();
  return true;
}

}  // namespace kiv
