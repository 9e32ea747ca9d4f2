#include <gtest/gtest.h>

#include <net/if.h>
#include <systemd/sd-bus.h>
#include <algorithm>
#include <chrono>
#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <optional>
#include <string>
#include <vector>

#include "FakeAvahi.h"
#include "platform/bonjour/AvahiAdvertiser.h"
#include "platform/bonjour/AvahiBus.h"
#include "platform/loop/MainLoop.h"
#include "platform/netif/NetworkInterfaces.h"
#include "tests/support/WallSeconds.h"

namespace kiv {
namespace {

using test::wallSeconds;

// No daemon owns the Avahi name on the bus (a private bus of the test's own): the
// advertiser reports it, never fatally, and later calls stay harmless.
TEST(AvahiAdvertiserAbsent, MissingDaemonIsReportedAndNeverFatal) {
  PrivateBus privateBus;
  if (privateBus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  MainLoop loop(MainLoop::Mode::real);
  auto bus = AvahiBus::make(loop, {.address = privateBus.address, .callTimeoutSeconds = 5});
  BonjourAdvertiser advertiser = makeAvahiAdvertiser(loop, bus);
  std::vector<BonjourEvent> events;
  advertiser.publish({"_kivtest._tcp", "Pivra test service", 9, int(if_nametoindex("lo"))},
                     [&](BonjourEvent event) { events.push_back(event); });
  ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 10.0));
  EXPECT_TRUE(events[0].kind == BonjourEvent::Kind::unavailable ||
              events[0].kind == BonjourEvent::Kind::failed);
  EXPECT_FALSE(events[0].message.empty());
  // Publishing again and withdrawing stay harmless.
  advertiser.publish({"_kivtest._tcp", "Pivra test service 2", 9, int(if_nametoindex("lo"))},
                     [&](BonjourEvent event) { events.push_back(event); });
  advertiser.withdraw();
  loop.runUntilIdle();
}

// The advertiser against a fake daemon on a private bus.
class AvahiAdvertiserFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (privateBus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    bus = AvahiBus::make(loop, {.address = privateBus.address, .callTimeoutSeconds = 5});
    advertiser = makeAvahiAdvertiser(loop, bus);
  }
  void publish(BonjourService service) {
    advertiser.publish(service, [this](BonjourEvent event) { events.push_back(event); });
  }
  bool waitFor(BonjourEvent::Kind kind, const std::string& name = {}) {
    return loop.runUntil(
        [&] {
          for (const auto& e : events) {
            if (e.kind == kind && (name.empty() || e.name == name)) return true;
          }
          return false;
        },
        10);
  }

  MainLoop loop{MainLoop::Mode::virtualTime};
  PrivateBus privateBus;
  std::shared_ptr<AvahiBus> bus;
  BonjourAdvertiser advertiser;
  std::vector<BonjourEvent> events;
};

TEST_F(AvahiAdvertiserFake, PublishesTheServiceAndFreesItOnWithdraw) {
  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  publish({"_kiv._tcp", "Studio", 51535, 3});
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio"));
  ASSERT_EQ(daemon.added.size(), 1u);
  EXPECT_EQ(daemon.added[0].name, "Studio");
  EXPECT_EQ(daemon.added[0].type, "_kiv._tcp");
  EXPECT_EQ(daemon.added[0].port, 51535);
  EXPECT_EQ(daemon.added[0].interface, 3);
  EXPECT_TRUE(daemon.called("Commit"));

  advertiser.withdraw();
  EXPECT_TRUE(loop.runUntil([&] { return daemon.called("Free"); }, 10));
}

TEST_F(AvahiAdvertiserFake, CollisionsPickTheAlternativeName) {
  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  daemon.taken = {"Studio"};
  publish({"_kiv._tcp", "Studio", 51535, std::nullopt});
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio #2"));
  EXPECT_EQ(events.front(), (BonjourEvent{BonjourEvent::Kind::renamed, "Studio #2", {}}));
  ASSERT_FALSE(daemon.added.empty());
  EXPECT_EQ(daemon.added.back().interface, -1);

  // Another host claims the name later: rename, reset and add again.
  daemon.emitGroupState(daemon.added.back().group, 3);
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio #3"));
  EXPECT_TRUE(daemon.called("Reset"));
  EXPECT_EQ(daemon.added.back().name, "Studio #3");
}

TEST_F(AvahiAdvertiserFake, AMissingDaemonIsWaitedForAndPublishedWhenItStarts) {
  publish({"_kiv._tcp", "Studio", 51535, std::nullopt});
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::unavailable));
  EXPECT_NE(events[0].message.find("not running"), std::string::npos) << events[0].message;

  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio"));

  // The daemon's own host name goes through registration again: our records follow.
  daemon.emitServerState(1);
  ASSERT_TRUE(loop.runUntil([&] { return daemon.called("Free"); }, 10));
  events.clear();
  daemon.emitServerState(2);
  ASSERT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio"));
  EXPECT_EQ(daemon.groups.size(), 2u);
}

// Owners that let go of what called them back.
TEST_F(AvahiAdvertiserFake, CallbacksMayDropTheirCaller) {
  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  bool withdrawn = false;
  advertiser.publish({"_kiv._tcp", "Studio", 51535, std::nullopt}, [&](BonjourEvent event) {
    if (event.kind != BonjourEvent::Kind::registered) return;
    advertiser.withdraw();
    advertiser = {};  // the last copy of the port goes inside its own event
    withdrawn = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return withdrawn && daemon.called("Free"); }, 10));

  bool answered = false;
  bus->call("/", "org.freedesktop.Avahi.Server", "GetState", nullptr,
            [&](const AvahiBus::Reply& reply) {
              EXPECT_TRUE(reply.ok()) << reply.errorMessage;
              bus.reset();  // the last owner of the connection, inside its completion
              answered = true;
            });
  ASSERT_TRUE(loop.runUntil([&] { return answered; }, 10));
  loop.runUntilIdle();
}

// A daemon that takes every call and answers none: the loop's timers run on time,
// the publication is reported unavailable after the bus's 5 s time-out and tried
// again 30 s later.
TEST_F(AvahiAdvertiserFake, AWedgedDaemonNeverHoldsTheLoop) {
  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  daemon.wedged = true;
  // The calls go out and the loop turns on in real time while they are
  // outstanding (a call that waited for its answer would take the bus's 5 s).
  bool asked = false;
  const double publishing = wallSeconds([&] {
    publish({"_kiv._tcp", "Studio", 51535, std::nullopt});
    asked = loop.runUntil([&] { return daemon.called("GetState"); }, 10);
  });
  ASSERT_TRUE(asked);
  EXPECT_LT(publishing, 2.0) << "the loop was held while the call was outstanding";
  EXPECT_LT(wallSeconds([&] { loop.runUntil([] { return false; }, 0.3); }), 2.0)
      << "the loop was held while the call was outstanding";
  loop.advance(1);
  EXPECT_TRUE(events.empty());
  loop.advance(4);
  loop.runUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, BonjourEvent::Kind::unavailable);
  EXPECT_NE(events[0].message.find("did not answer within 5 seconds"), std::string::npos)
      << events[0].message;

  daemon.wedged = false;
  loop.advance(30);
  EXPECT_TRUE(waitFor(BonjourEvent::Kind::registered, "Studio"));
}

// The local host name for the address listing, over the same kind of connection.
TEST_F(AvahiAdvertiserFake, HostNameComesFromTheDaemonOverOneConnection) {
  FakeAvahi daemon(loop, privateBus.address);
  ASSERT_TRUE(daemon.ready);
  daemon.hostName = "studio-2";
  NetworkInterfaces system = systemNetworkInterfaces(bus);
  // Answers at once; before the daemon has answered there is no name to offer.
  EXPECT_EQ(system.localHostName(), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return system.localHostName() == "studio-2"; }, 10));
  // Refreshes ask again (one call at a time), always over the one connection.
  auto asked = [&] { return std::count(daemon.calls.begin(), daemon.calls.end(), "GetHostName"); };
  ASSERT_TRUE(loop.runUntil(
      [&] {
        system.localHostName();
        return asked() >= 5;
      },
      10));
  EXPECT_EQ(daemon.callers.size(), 1u);

  daemon.hostName = "studio-3";
  EXPECT_TRUE(loop.runUntil([&] { return system.localHostName() == "studio-3"; }, 10));
}

// A bus socket that never reads: no daemon answers, so there is no name, at once,
// every time, and the loop's timers run on time.
TEST(AvahiHostNameWedged, ABusThatNeverReadsCostsTheLoopNothing) {
  char folder[] = "/tmp/pivra-wedged-bus.XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/socket";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never accepted

  MainLoop loop(MainLoop::Mode::virtualTime);
  {
    auto bus = AvahiBus::make(loop, {.address = "unix:path=" + path, .callTimeoutSeconds = 5});
    NetworkInterfaces system = systemNetworkInterfaces(bus);
    // Each refresh answers at once and the loop turns on in real time, though
    // the bus never reads a byte (a call that waited would take its 5 s).
    for (int refresh = 0; refresh < 3; ++refresh) {
      SCOPED_TRACE(refresh);
      std::optional<std::string> name;
      EXPECT_LT(wallSeconds([&] { name = system.localHostName(); }), 1.0)
          << "the host name waited for the bus";
      EXPECT_EQ(name, std::nullopt);
      EXPECT_LT(wallSeconds([&] { loop.runUntil([] { return false; }, 0.05); }), 1.0)
          << "the loop was held by the unanswered connection";
      loop.advance(5);
    }
  }
  // A connection that never got going is given up and made afresh, so unsent
  // calls do not pile up on it.
  int connections = 0;
  for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    ++connections;
    ::close(fd);
  }
  EXPECT_GE(connections, 2);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace kiv
