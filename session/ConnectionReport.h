#pragma once

// The plain-text connection report the window shows under "Connection
// diagnostics": states and counts only. It never holds a host or phone name, an
// address, port or service name, the pairing secret, the status text, display
// names, screen contents or typed text; its input record has no field for any of
// them, so none can slip in.
//
// Pure function; any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "session/ConnectionEvent.h"

namespace kiv {

enum class ClientRoute { none, local, tailscale };

struct ConnectionReportState {
  std::chrono::system_clock::time_point now;
  std::optional<std::string> appVersion;  // absent: "unknown"
  std::optional<std::string> appBuild;    // absent: "unknown"
  std::string systemVersion;              // e.g. "Debian GNU/Linux 12 (bookworm), Linux 6.1.0"
  bool sharingRequested = false;
  bool listening = false;  // sharing and the listener's port known
  bool networkAvailable = false;
  bool pausedForNetwork = false;
  std::size_t localRoutes = 0;
  // Interfaces with usable addresses that are not offered, as describeLeftOut
  // gives them; reported while there is no local route.
  std::string leftOutInterfaces;
  bool tailscaleRouteAvailable = false;
  bool authenticatedClient = false;
  ClientRoute clientRoute = ClientRoute::none;
  bool screenPermission = false;
  bool controlPermission = false;
  bool streaming = false;
  bool captureStarting = false;
  std::size_t displays = 0;
  bool keepsAwake = false;
  bool startsSharingAutomatically = false;
  bool opensAtLogin = false;
  // The virtual display's size while it is live, else absent.
  std::optional<std::pair<int, int>> pivraDisplaySize;
  bool pivraOnlyEnabled = false;
  bool darkensOtherDisplays = false;
  std::size_t darkNow = 0;
  std::deque<DiagnosticEvent> events;
};

std::string connectionReport(const ConnectionReportState& state);

// "2026-12-15T03:49:20Z": internet date and time in UTC, whole seconds.
std::string iso8601(std::chrono::system_clock::time_point date);

}  // namespace kiv
