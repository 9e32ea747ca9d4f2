// The listener's Bonjour side: the simulated advertiser the server tests use. The
// Avahi backend is tested against a fake daemon in tests/keychain.

#include <gtest/gtest.h>

#include <vector>

#include "platform/bonjour/SimulatedBonjour.h"
#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

TEST(SimulatedBonjour, RecordsPublishRenameAndWithdraw) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  SimulatedBonjour bonjour(loop);
  auto port = bonjour.port();
  std::vector<BonjourEvent> events;
  port.publish({"_kiv._tcp", "Studio", 51535, std::nullopt},
               [&](BonjourEvent e) { events.push_back(e); });
  loop.runUntilIdle();
  bonjour.collide();
  bonjour.collide();
  loop.runUntilIdle();
  port.withdraw();
  bonjour.collide();  // nothing published: nothing happens
  loop.runUntilIdle();

  using K = BonjourEvent::Kind;
  std::vector<BonjourEvent> expected = {{K::registered, "Studio", {}},
                                        {K::renamed, "Studio #2", {}},
                                        {K::registered, "Studio #2", {}},
                                        {K::renamed, "Studio #3", {}},
                                        {K::registered, "Studio #3", {}}};
  EXPECT_EQ(events, expected);
  using R = SimulatedBonjour::Record::Kind;
  ASSERT_EQ(bonjour.history().size(), 4u);
  EXPECT_EQ(bonjour.history()[0].kind, R::published);
  EXPECT_EQ(bonjour.history()[2].kind, R::renamed);
  EXPECT_EQ(bonjour.history()[3].kind, R::withdrawn);
  EXPECT_EQ(bonjour.history()[3].service.name, "Studio #3");
  EXPECT_FALSE(bonjour.current());
}

}  // namespace
}  // namespace kiv
