/*
 * Runs the advertiser against a real avahi-daemon over the system bus, with a real-time loop. Each
 * test first asks the daemon for its version and skips or fails if none answers. The first test
 * starts a server, waits for its port and then for the log line that confirms the advertisement,
 * and reads the result from outside through avahi-browse. The second drives the advertiser
 * directly and collects its events. The callbacks fill locals that the loop's wait conditions
 * poll, so nothing advances unless the loop is run.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bonjour/AvahiAdvertiser.h"
#include "platform/loop/MainLoop.h"
#include "tests/support/X11TestServer.h"
#include "transport/KivSecureServer.h"

namespace kiv {
namespace {

// Why no Avahi daemon answers on the system bus, or nothing when one does.
std::optional<std::string> avahiAbsence() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return "no system bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::string> absence;
  if (sd_bus_call_method(bus, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                         "GetVersionString", &error, &reply, "") < 0) {
    // Copies the error text into the string now, because the error that owns it is freed below.
    absence = std::string("no avahi-daemon on the system bus: ") +
              (error.message ? error.message : "no answer");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return absence;
}

// Skips without a daemon, except under CI, where scripts/test starts one
// (scripts/with-avahi) and its absence is a failure.
#define REQUIRE_AVAHI()                                     \
  do {                                                      \
    if (auto absence = avahiAbsence()) {                    \
      if (::kiv::test::underCi()) FAIL() << *absence;       \
      GTEST_SKIP() << *absence << " (run through scripts/with-avahi)"; \
    }                                                       \
  } while (0)

// The lines `avahi-browse -rtp` prints for a service type: one per announcement
// ("+;…") and one per resolved service ("=;iface;proto;name;type;domain;host;address;port;txt").
std::vector<std::vector<std::string>> browse(const std::string& type) {
  std::vector<std::vector<std::string>> lines;
  std::string command = "timeout 30 avahi-browse --resolve --terminate --parsable " + type +
                        " 2>/dev/null";
  // The deleter runs pclose, which waits for the command to end. Its exit status is dropped, so a
  // browse that fails or times out simply yields the lines read so far.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return lines;
  std::array<char, 1024> buffer{};
  while (fgets(buffer.data(), int(buffer.size()), pipe.get())) {
    std::string line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept so that positions stay fixed: "+;lo;" gives "+", "lo" and "". The last
    // field has no semicolon after it, and substr cuts the oversized length to the end of the
    // line.
    for (;;) {
      auto semicolon = line.find(';', start);
      fields.push_back(line.substr(start, semicolon - start));
      if (semicolon == std::string::npos) break;
      start = semicolon + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}

// The port's callback holds a pointer to this object, so it must stay in place and outlive
// whatever logs through the port.
struct CapturedLog {
  std::vector<std::string> lines;
  LogPort port() {
    return {.journal = [this](const LogEntry& entry) { lines.push_back(entry.message); },
            .printLine = [](std::string_view) {}};
  }
  bool contains(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(AvahiLive, TheListenerIsAdvertisedAsThePhoneLooksForIt) {
  REQUIRE_AVAHI();
  MainLoop loop(MainLoop::Mode::real);
  CapturedLog log;
  auto server = KivSecureServer::make(loop, makeAvahiAdvertiser(loop), log.port());
  std::optional<std::uint16_t> listening;
  server->onListening = [&](std::uint16_t port) { listening = port; };
  std::vector<std::uint8_t> key(32, 0x5a);
  const std::string name = "Pivra Test Desk";
  server->start(key, name, 51535);
  ASSERT_TRUE(loop.runUntil([&] { return listening.has_value(); }, 10));
  ASSERT_TRUE(loop.runUntil([&] { return log.contains("Advertising \"" + name + "\""); }, 20))
      << "the daemon never confirmed the service";

  // What a phone browsing for the type finds: the name, the port, and no TXT record.
  bool found = false;
  for (const auto& fields : browse("_kiv._tcp")) {
    // Field 9 is read below, so shorter lines are passed over along with the announcements.
    if (fields.size() < 10 || fields[0] != "=") continue;
    // avahi-browse escapes a space as a backslash and its decimal code, 032 for 32.
    EXPECT_EQ(fields[3], "Pivra\\032Test\\032Desk");
    EXPECT_EQ(fields[4], "_kiv._tcp");
    EXPECT_EQ(fields[5], "local");
    EXPECT_EQ(fields[8], "51535");
    EXPECT_EQ(fields[9], "") << "the service carries no TXT record";
    found = true;
  }
  EXPECT_TRUE(found) << "avahi-browse did not resolve the service";

  // Stopping withdraws it.
  server->stop();
  loop.runUntilIdle();
  bool gone = false;
  for (int attempt = 0; attempt < 20 && !gone; ++attempt) {
    // Each round assumes the service is gone until an announcement line says otherwise.
    gone = true;
    for (const auto& fields : browse("_kiv._tcp")) {
      if (fields.size() > 3 && fields[0] == "+") gone = false;
    }
    // The condition is never true, so this runs the loop for the full quarter second before
    // browsing again.
    if (!gone) loop.runUntil([] { return false; }, 0.25);
  }
  EXPECT_TRUE(gone) << "the service is still announced after stop";
}

TEST(AvahiLive, AServiceOnLoopbackIsRegisteredAndWithdrawn) {
  REQUIRE_AVAHI();
  MainLoop loop(MainLoop::Mode::real);
  BonjourAdvertiser advertiser = makeAvahiAdvertiser(loop);
  std::vector<BonjourEvent> events;
  BonjourService service{"_kivtest._tcp", "Pivra test service", 9, int(if_nametoindex("lo"))};
  advertiser.publish(service, [&](BonjourEvent event) { events.push_back(event); });
  // Failure also ends the wait, so a refusal is reported with its own message below and not as a
  // timeout.
  auto settled = [&] {
    for (const auto& e : events) {
      if (e.kind == BonjourEvent::Kind::registered || e.kind == BonjourEvent::Kind::failed) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(loop.runUntil(settled, 20.0)) << "no answer from the daemon";
  for (const auto& e : events) EXPECT_NE(e.kind, BonjourEvent::Kind::failed) << e.message;
  advertiser.withdraw();
  loop.runUntilIdle();
}

}  // namespace
}  // namespace kiv
