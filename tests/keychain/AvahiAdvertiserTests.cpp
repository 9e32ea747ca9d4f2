#include <gtest/gtest.h>
#include <net/if.h>
#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/bonjour/AvahiAdvertiser.h"
#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

// Whether an Avahi daemon already answers on the system bus; the reason when not.
// Never starts one.
std::optional<std::string> avahiAbsence() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return "no system bus";
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::optional<std::string> absence;
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Avahi", "/",
                                     "org.freedesktop.Avahi.Server", "GetVersionString") < 0) {
    absence = "cannot build a bus call";
  } else {
    sd_bus_message_set_auto_start(call, 0);
    if (sd_bus_call(bus, call, 1'000'000, &error, &reply) < 0) {
      absence = std::string("no avahi-daemon on the system bus: ") +
                (error.message ? error.message : "no answer");
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return absence;
}

TEST(AvahiAdvertiserLive, PublishesOnLoopbackAndWithdraws) {
  if (auto absence = avahiAbsence()) GTEST_SKIP() << *absence;
  MainLoop loop(MainLoop::Mode::real);
  BonjourAdvertiser advertiser = makeAvahiAdvertiser(loop);
  std::vector<BonjourEvent> events;
  // The loopback interface only: nothing leaves this machine.
  BonjourService service{"_kivtest._tcp", "Pivra test service", 9, int(if_nametoindex("lo"))};
  advertiser.publish(service, [&](BonjourEvent event) { events.push_back(event); });
  bool settled = loop.runUntil(
      [&] {
        for (const auto& e : events) {
          if (e.kind == BonjourEvent::Kind::registered || e.kind == BonjourEvent::Kind::failed) {
            return true;
          }
        }
        return false;
      },
      10.0);
  ASSERT_TRUE(settled) << "no answer from the daemon";
  for (const auto& e : events) {
    EXPECT_NE(e.kind, BonjourEvent::Kind::failed) << e.message;
  }
  advertiser.withdraw();
  loop.runUntilIdle();
}

TEST(AvahiAdvertiserLive, MissingDaemonIsReportedAndNeverFatal) {
  if (!avahiAbsence()) GTEST_SKIP() << "an avahi-daemon answers here; this checks its absence";
  MainLoop loop(MainLoop::Mode::real);
  BonjourAdvertiser advertiser = makeAvahiAdvertiser(loop);
  std::vector<BonjourEvent> events;
  advertiser.publish({"_kivtest._tcp", "Pivra test service", 9, int(if_nametoindex("lo"))},
                     [&](BonjourEvent event) { events.push_back(event); });
  ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5.0));
  EXPECT_TRUE(events[0].kind == BonjourEvent::Kind::unavailable ||
              events[0].kind == BonjourEvent::Kind::failed);
  EXPECT_FALSE(events[0].message.empty());
  // Publishing again and withdrawing stay harmless.
  advertiser.publish({"_kivtest._tcp", "Pivra test service 2", 9, int(if_nametoindex("lo"))},
                     [&](BonjourEvent event) { events.push_back(event); });
  advertiser.withdraw();
  loop.runUntilIdle();
}

}  // namespace
}  // namespace kiv
