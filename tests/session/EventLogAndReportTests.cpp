/*
 * Checks the log of connection events and the text report made from it, with fixed times in place
 * of the real clock. The log tests cover which events are kept, which are merged and which fall
 * out when it is full. The name test covers the way from an event to its text and back, which is
 * also the text the report prints. The report tests compare one filled state with its whole text,
 * then look at a few lines of a state left at its defaults.
 */
#include <gtest/gtest.h>

#include "session/ConnectionEvent.h"
#include "session/ConnectionReport.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::time_point(1'797'306'560s);  // 2026-12-15T03:49:20Z

TEST(ConnectionEventLog, RepeatsCollapseAndTheNewestSixtyStay) {
  ConnectionEventLog log;
  EXPECT_TRUE(log.record(kT0, ConnectionEvent::networkChanged));
  // A repeat of the newest entry is not added, and the entry keeps its first time, kT0 and not kT0
  // + 5s. Just neighbours merge: after waitingForNetwork the same event counts as new, which makes
  // three entries.
  EXPECT_FALSE(log.record(kT0 + 5s, ConnectionEvent::networkChanged));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].date, kT0);
  log.record(kT0 + 6s, ConnectionEvent::waitingForNetwork);
  log.record(kT0 + 7s, ConnectionEvent::networkChanged);
  EXPECT_EQ(log.entries().size(), 3u);

  // The events alternate between two values so that none of them merge. Of the 61, at 0 to 60 s,
  // the oldest falls out, leaving 1 to 60 s.
  ConnectionEventLog full;
  for (int i = 0; i < 61; ++i) {
    full.record(kT0 + std::chrono::seconds(i), static_cast<ConnectionEvent>(i % 2));
  }
  ASSERT_EQ(full.entries().size(), 60u);
  EXPECT_EQ(full.entries().front().date, kT0 + 1s);
  EXPECT_EQ(full.entries().back().date, kT0 + 60s);
}

// Walks the numbers from 0 up to kConnectionEventCount, so the events must be numbered without
// gaps and the count must match them.
TEST(ConnectionEvent, NamesRoundTrip) {
  for (std::size_t i = 0; i < kConnectionEventCount; ++i) {
    const auto event = static_cast<ConnectionEvent>(i);
    EXPECT_EQ(connectionEventFromRawValue(rawValue(event)), event);
  }
  EXPECT_EQ(rawValue(ConnectionEvent::otherDisplaysLit), "otherDisplaysLit");
  // Reading a name back is exact: another case, a trailing space or an empty text gives no event.
  for (const char* other : {"", "Opened", "opened ", "unknown"}) {
    EXPECT_FALSE(connectionEventFromRawValue(other)) << other;
  }
}

TEST(ConnectionReport, GoldenText) {
  // Fields not set here print their defaults, such as the build as unknown and Listening as false.
  // Lines, their order and the missing line break at the end are all part of the expected text.
  ConnectionReportState state;
  state.now = kT0;
  state.appVersion = "0.1.0";
  state.systemVersion = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
  state.sharingRequested = true;
  state.networkAvailable = true;
  state.localRoutes = 2;
  state.tailscaleRouteAvailable = true;
  state.clientRoute = ClientRoute::tailscale;
  state.displays = 2;
  state.keepsAwake = true;
  state.pivraDisplaySize = std::pair{1280, 800};
  state.darkensOtherDisplays = true;
  state.darkNow = 1;
  state.events = {{kT0 - 60s, ConnectionEvent::opened},
                  {kT0 - 59s, ConnectionEvent::sharingStarted}};
  EXPECT_EQ(connectionReport(state),
            "Pivra Companion connection report\n"
            "Generated: 2026-12-15T03:49:20Z\n"
            "App: 0.1.0 (unknown)\n"
            "System: Debian GNU/Linux 12 (bookworm), Linux 6.1.0\n"
            "Sharing requested: true\n"
            "Listening: false\n"
            "Network available: true\n"
            "Waiting for network: false\n"
            "Local routes: 2\n"
            "Tailscale route available: true\n"
            "Authenticated client: false\n"
            "Connection route: Tailscale\n"
            "Screen Recording allowed: false\n"
            "Accessibility allowed: false\n"
            "Streaming: false\n"
            "Starting stream: false\n"
            "Available displays: 2\n"
            "Keep awake: true\n"
            "Start sharing automatically: false\n"
            "Open at login: false\n"
            "Pivra Display: on, 1280 \u00D7 800\n"
            "Use only the Pivra Display: off\n"
            "Darken other displays: on, dark now: 1\n"
            "Recent events (this launch only):\n"
            "2026-12-15T03:48:20Z opened\n"
            "2026-12-15T03:48:21Z sharingStarted");

  // With no events the report still ends with their heading, and an empty version prints as
  // unknown.
  ConnectionReportState empty;
  empty.now = kT0;
  const std::string text = connectionReport(empty);
  EXPECT_TRUE(text.ends_with("\nRecent events (this launch only):")) << text;
  EXPECT_NE(text.find("\nPivra Display: off\n"), std::string::npos);
  EXPECT_NE(text.find("\nApp: unknown (unknown)\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv
