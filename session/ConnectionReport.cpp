/*
 * Builds the connection report as one string from a filled-in state record, one labelled line per
 * fact and then one line per logged event. It reads nothing but that record, the generation time
 * included, so equal records give equal text. Event lines take their names from rawValue and share
 * the UTC time format of the header line.
 */
#include "session/ConnectionReport.h"

#include <ctime>

namespace kiv {
namespace {

const char* text(bool value) {
  return value ? "true" : "false";
}
const char* onOff(bool value) {
  return value ? "on" : "off";
}

}  // namespace

std::string iso8601(std::chrono::system_clock::time_point date) {
  // Rounds down to the whole second, so 03:49:20.9 is written as 03:49:20, and a time before 1970
  // also goes to the earlier second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  // Fills the caller's own struct; gmtime would use storage shared between threads.
  gmtime_r(&time, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string connectionReport(const ConnectionReportState& s) {
  std::string out;
  // The line break goes before each line but the first, so the report ends without one.
  auto line = [&](const std::string& text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  line("Pivra Companion connection report");
  line("Generated: " + iso8601(s.now));
  line("App: " + s.appVersion.value_or("unknown") + " (" + s.appBuild.value_or("unknown") + ")");
  line("System: " + s.systemVersion);
  line(std::string("Sharing requested: ") + text(s.sharingRequested));
  line(std::string("Listening: ") + text(s.listening));
  line(std::string("Network available: ") + text(s.networkAvailable));
  line(std::string("Waiting for network: ") + text(s.pausedForNetwork));
  line("Local routes: " + std::to_string(s.localRoutes));
  if (s.localRoutes == 0 && !s.leftOutInterfaces.empty()) {
    line("Interfaces left out: " + s.leftOutInterfaces);
  }
  line(std::string("Tailscale route available: ") + text(s.tailscaleRouteAvailable));
  line(std::string("Authenticated client: ") + text(s.authenticatedClient));
  // Any route that is neither none nor tailscale reads "local", so a new enumerator would too
  // until it gets its own case.
  const char* route = s.clientRoute == ClientRoute::none        ? "none"
                      : s.clientRoute == ClientRoute::tailscale ? "Tailscale"
                                                                : "local";
  line(std::string("Connection route: ") + route);
  line(std::string("Screen Recording allowed: ") + text(s.screenPermission));
  line(std::string("Accessibility allowed: ") + text(s.controlPermission));
  line(std::string("Streaming: ") + text(s.streaming));
  line(std::string("Starting stream: ") + text(s.captureStarting));
  line("Available displays: " + std::to_string(s.displays));
  line(std::string("Keep awake: ") + text(s.keepsAwake));
  line(std::string("Start sharing automatically: ") + text(s.startsSharingAutomatically));
  line(std::string("Open at login: ") + text(s.opensAtLogin));
  if (s.pivraDisplaySize) {
    line("Pivra Display: on, " + std::to_string(s.pivraDisplaySize->first) + " \u00D7 " +
         std::to_string(s.pivraDisplaySize->second));
  } else {
    line("Pivra Display: off");
  }
  line(std::string("Use only the Pivra Display: ") + onOff(s.pivraOnlyEnabled));
  // The count is written even when the setting is off, so the two can be compared.
  line(std::string("Darken other displays: ") + onOff(s.darkensOtherDisplays) +
       ", dark now: " + std::to_string(s.darkNow));
  // This heading appears even when no events follow. Events keep the order of the record.
  line("Recent events (this launch only):");
  for (const auto& entry : s.events) {
    line(iso8601(entry.date) + " " + std::string(rawValue(entry.event)));
  }
  return out;
}

}  // namespace kiv
