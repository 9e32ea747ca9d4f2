// Facts about the computer: os-release parsing and the system line of the
// report, the computer's name, and the network path verdict with the real
// rtnetlink socket.

#include <gtest/gtest.h>

#include "platform/loop/MainLoop.h"
#include "platform/netif/NetlinkPathMonitor.h"
#include "platform/system/HostFacts.h"

namespace kiv {
namespace {

TEST(HostFacts, OsReleaseValuesAndTheSystemLine) {
  const std::string text =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "ID=debian\n"
      "QUOTED='single quoted'\n"
      "ESCAPED=\"say \\\"hi\\\"\"\n"
      "  SPACED = plain  \r\n";
  EXPECT_EQ(osReleaseValue(text, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseValue(text, "ID"), "debian");
  EXPECT_EQ(osReleaseValue(text, "QUOTED"), "single quoted");
  EXPECT_EQ(osReleaseValue(text, "ESCAPED"), "say \"hi\"");
  EXPECT_EQ(osReleaseValue(text, "SPACED"), "plain");
  EXPECT_EQ(osReleaseValue(text, "NAME "), std::nullopt);
  EXPECT_EQ(osReleaseValue(text, "VERSION_ID"), std::nullopt);
  EXPECT_EQ(osReleaseValue("", "ID"), std::nullopt);

  EXPECT_EQ(systemVersionText("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64");
  EXPECT_EQ(systemVersionText(std::nullopt, "6.1.0"), "Linux 6.1.0");
  EXPECT_EQ(systemVersionText("", std::nullopt), "Linux");
  EXPECT_TRUE(runningSystemVersionText().find("Linux") != std::string::npos);
}

TEST(HostFacts, ComputerNameFallsBackToTheHostName) {
  // hostnamed may be missing here; the kernel's host name is always there.
  const auto name = computerName(0.2);
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

TEST(NetlinkPathMonitor, VerdictAndFirstReport) {
  using Family = InterfaceAddress::Family;
  const std::vector<std::pair<std::vector<InterfaceAddress>, bool>> rows = {
      {{}, false},
      {{{"lo", true, true, Family::ipv4, "127.0.0.1"}}, false},
      {{{"eth0", false, false, Family::ipv4, "192.168.1.2"}}, false},
      {{{"eth0", true, false, Family::none, std::nullopt}}, false},
      {{{"eth0", true, false, Family::ipv6, "fe80::1%eth0"}}, true},
      // Up without a link (no cable, no association): no path.
      {{{"eth0", true, false, Family::ipv4, "192.168.1.2", false}}, false},
      {{{"lo", true, true, Family::ipv4, "127.0.0.1"},
        {"wlan0", true, false, Family::ipv4, "10.0.0.2"}},
       true},
  };
  for (const auto& [addresses, satisfied] : rows) {
    EXPECT_EQ(NetlinkPathMonitor::isSatisfied(addresses), satisfied);
  }

  MainLoop loop;
  std::vector<InterfaceAddress> listed = {{"eth0", true, false, Family::ipv4, "192.168.1.2"}};
  NetworkInterfaces interfaces{[&] { return std::optional(listed); }, [] { return std::nullopt; }};
  auto opened = NetlinkPathMonitor::open(loop, interfaces);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<NetlinkPathMonitor>>(opened))
      << std::get<std::string>(opened);
  auto& monitor = *std::get<std::unique_ptr<NetlinkPathMonitor>>(opened);
  std::vector<bool> verdicts;
  monitor.start([&](bool) { ADD_FAILURE() << "replaced by the second start"; });
  monitor.start([&](bool satisfied) { verdicts.push_back(satisfied); });
  EXPECT_TRUE(verdicts.empty()) << "never inside start";
  ASSERT_TRUE(loop.runUntil([&] { return !verdicts.empty(); }, 5));
  EXPECT_EQ(verdicts, std::vector<bool>{true});
  monitor.cancel();
  listed.clear();
  loop.runUntilIdle();
  EXPECT_EQ(verdicts.size(), 1u);
}

}  // namespace
}  // namespace kiv
