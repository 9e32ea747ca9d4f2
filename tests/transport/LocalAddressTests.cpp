/*
 * Checks which of a machine's network addresses are offered to other devices, in what order, and
 * what is said about the interfaces passed over. Hand-made address lists and a host name callback
 * go into selectLocalAddresses, which judges by interface name, or into surveyLocalAddresses,
 * which also gets facts about each interface and reports what it left out. The order of the
 * results rests on compareInterfaceNames and localAddressPrecedes, which have tests of their own
 * further down. One test reads the real interfaces of the machine it runs on, so it can only check
 * rules that hold on every machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/bonjour/AvahiBus.h"
#include "platform/loop/MainLoop.h"
#include "transport/LocalAddress.h"

namespace kiv {
namespace {

using Family = InterfaceAddress::Family;

InterfaceAddress up(std::string interface, std::string host) {
  Family family = host.find(':') != std::string::npos ? Family::ipv6 : Family::ipv4;
  return {std::move(interface), true, false, family, std::move(host)};
}

// One row of the table. The order of expected counts, because the whole lists are compared, and an
// empty hostName stands for a machine whose name can't be found.
struct Case {
  std::string what;
  std::vector<InterfaceAddress> interfaces;
  std::optional<std::string> hostName;
  std::vector<LocalAddress> expected;
};

// Text for failure messages, with Tailscale entries marked, since id() leaves that flag out and
// two lists could otherwise look the same.
std::string describe(const std::vector<LocalAddress>& list) {
  std::string text;
  for (const auto& a : list) text += a.id() + (a.isTailscale ? "(ts) " : " ");
  return text;
}

TEST(LocalAddressSelection, Table) {
  // A private address on an Ethernet name would be accepted, so only the cleared flag can keep
  // this one out.
  InterfaceAddress down = up("eth1", "192.168.2.2");
  down.up = false;
  InterfaceAddress loopback = up("lo", "127.0.0.1");
  loopback.loopback = true;
  // The name and the private host would both pass, which proves that the loopback flag is checked
  // and not just the name "lo".
  InterfaceAddress loopbackNamedLikeEthernet = up("eth9", "10.9.9.9");
  loopbackNamedLikeEthernet.loopback = true;
  // Three entries without host text: no address at all, a family that is neither IPv4 nor IPv6,
  // and an IPv4 address that couldn't be turned into text. The last shows that the family alone
  // doesn't promise a host.
  InterfaceAddress noAddress{"eth0", true, false, Family::none, std::nullopt};
  InterfaceAddress packet{"eth0", true, false, Family::other, std::nullopt};
  InterfaceAddress unconvertible{"eth0", true, false, Family::ipv4, std::nullopt};

  // Scoped addresses show the rule best: "fe80::1%1" and "fe80::2%1" on wlp2s0 both turn into
  // "studio.local", the repeat is dropped, and the general "local" entry sorts before "wlp2s0".
  // The "local" entry needs another usable address beside it, and a Tailscale address alone
  // doesn't count. The literal with the non-ASCII letter is split in two because a "c" right after
  // \xA4 would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"local network, Tailscale, then the name",
       {up("eth0", "192.168.1.20"), up("tailscale0", "100.101.102.103")},
       "studio",
       {{"eth0", "192.168.1.20", false},
        {"tailscale0", "100.101.102.103", true},
        {"local", "studio.local", false}}},
      {"only a Tailscale address: no name entry",
       {up("tailscale0", "100.101.102.103")},
       "studio",
       {{"tailscale0", "100.101.102.103", true}}},
      {"scoped link-local addresses become the name, once per interface",
       {up("wlp2s0", "fe80::1%1"), up("wlp2s0", "fe80::2%1")},
       "studio",
       {{"local", "studio.local", false}, {"wlp2s0", "studio.local", false}}},
      {"excluded: link-local IPv4, public, global IPv6, loopback, down, other kinds, tunnels",
       {up("eth0", "169.254.9.9"), up("eth0", "8.8.8.8"), up("eth0", "2001:db8::1"), loopback,
        loopbackNamedLikeEthernet, down, up("docker0", "172.17.0.1"), up("br-1a2b", "10.1.1.1"),
        up("veth12", "192.168.9.9"), up("virbr0", "192.168.122.1"),
        up("tailscale0", "fd7a:115c:a1e0::1"), up("tun0", "10.8.0.2"), noAddress, packet,
        unconvertible},
       "studio",
       {}},
      {"Tailscale range on Ethernet is not a Tailscale address; tun carries Tailscale too",
       {up("enp3s0", "100.64.0.5"), up("tun1", "100.100.1.1")},
       "studio",
       {{"enp3s0", "100.64.0.5", false},
        {"tun1", "100.100.1.1", true},
        {"local", "studio.local", false}}},
      {"capitals in the host name pass and are kept",
       {up("eth0", "10.0.0.2"), up("eth0", "fe80::3%1")},
       "Studio-Mac",
       {{"eth0", "10.0.0.2", false},
        {"eth0", "Studio-Mac.local", false},
        {"local", "Studio-Mac.local", false}}},
      {"no host name: no scoped entries and no name entry",
       {up("eth0", "10.0.0.2"), up("eth0", "fe80::3%1")},
       std::nullopt,
       {{"eth0", "10.0.0.2", false}}},
      {"a host name outside the .local characters is never offered",
       {up("eth0", "10.0.0.2"), up("eth0", "fe80::3%1")},
       "my_mac",
       {{"eth0", "10.0.0.2", false}}},
      {"a host name with a space",
       {up("eth0", "10.0.0.2")},
       "my mac",
       {{"eth0", "10.0.0.2", false}}},
      {"a host name with a non-ASCII letter",
       {up("eth0", "10.0.0.2")},
       "m\xC3\xA4"
       "c",
       {{"eth0", "10.0.0.2", false}}},
      {"order: IPv4 by interface number then host text, IPv6, names; duplicates dropped",
       {up("eth10", "10.0.0.1"), up("wlan0", "fd00::5"), up("eth2", "10.0.0.9"),
        up("eth2", "10.0.0.10"), up("eth2", "10.0.0.9"), up("eth0", "fe80::1%1"),
        up("enp0s1", "192.168.0.4")},
       "box",
       {{"enp0s1", "192.168.0.4", false},
        {"eth2", "10.0.0.10", false},
        {"eth2", "10.0.0.9", false},
        {"eth10", "10.0.0.1", false},
        {"wlan0", "fd00::5", false},
        {"eth0", "box.local", false},
        {"local", "box.local", false}}},
      {"nothing usable", {}, "studio", {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    // The name is handed over as a callback so that it is looked up only when needed. At most one
    // call is allowed, even where a scoped address and the "local" entry both use the name.
    auto result = selectLocalAddresses(c.interfaces, [&] {
      ++asked;
      return c.hostName;
    });
    EXPECT_EQ(result, c.expected) << describe(result);
    EXPECT_LE(asked, 1);
    // A scope such as "%1" numbers an interface of this machine and means nothing on another one,
    // so it must not get into an offered host.
    for (const auto& address : result) EXPECT_EQ(address.host.find('%'), std::string::npos);
  }
}

// Interfaces chosen by what they are: the LAN on a bridge, a bond or a tethered phone
// is offered; container links and tunnels are not, and are named with the reason.
TEST(LocalAddressSelection, InterfacesByWhatTheyAre) {
  // What a bridge or bond is worth depends on its ports: br0 leads to the device enp3s0 and is
  // offered, while br-1a2b has only veth12 behind it, which is no device. docker0, tun0, dummy0
  // and tailscale0 are missing from the map on purpose of the test's expectations: docker0 and
  // tun0 still get their reasons, so the name counts where there are no facts.
  const InterfaceKinds kinds = {
      {"enp3s0", {.device = true}},
      {"br0", {.bridge = true, .ports = {"enp3s0"}}},
      {"lan1", {.device = true}},
      {"bond0", {.bond = true, .ports = {"lan1"}}},
      {"usb0", {.device = true}},
      {"veth12", {}},
      {"br-1a2b", {.bridge = true, .ports = {"veth12"}}},
      {"wg0", {.type = 65534}},
  };
  const std::vector<InterfaceAddress> interfaces = {
      up("br0", "192.168.1.5"),    up("bond0", "10.0.0.3"),
      up("usb0", "172.20.10.2"),   up("docker0", "172.17.0.1"),
      up("br-1a2b", "172.18.0.1"), up("wg0", "10.6.0.2"),
      up("tun0", "10.8.0.2"),      up("veth12", "fe80::1%9"),
      up("dummy0", "169.254.1.1"), up("tailscale0", "fd7a:115c:a1e0::1"),
  };
  // Both lists come back sorted by interface name, not in input order: bond0 comes before br0
  // although br0 was listed first.
  const auto survey = surveyLocalAddresses(
      interfaces, [] { return "box"; }, kinds);
  EXPECT_EQ(survey.addresses, (std::vector<LocalAddress>{{"bond0", "10.0.0.3", false},
                                                         {"br0", "192.168.1.5", false},
                                                         {"usb0", "172.20.10.2", false},
                                                         {"local", "box.local", false}}))
      << describe(survey.addresses);
  // Link-local addresses (veth12, dummy0) are on every link: not worth a mention.
  EXPECT_EQ(survey.leftOut, (std::vector<LeftOutInterface>{
                                {"br-1a2b", InterfaceUse::noDevice},
                                {"docker0", InterfaceUse::containerLink},
                                {"tailscale0", InterfaceUse::tunnel},
                                {"tun0", InterfaceUse::tunnel},
                                {"wg0", InterfaceUse::tunnel},
                            }));
  // Without the facts, names alone decide, as before.
  EXPECT_TRUE(selectLocalAddresses(interfaces, [] { return "box"; }).empty());
  // Tailscale on offer by its IPv4 address is not left out for its IPv6 one.
  const auto tailscale = surveyLocalAddresses(
      {up("tailscale0", "100.101.102.103"), up("tailscale0", "fd7a:115c:a1e0::1")},
      [] { return "box"; }, kinds);
  // The host name "box" is available here, yet no "local" entry appears, because a Tailscale
  // address alone doesn't bring one.
  EXPECT_EQ(tailscale.addresses,
            (std::vector<LocalAddress>{{"tailscale0", "100.101.102.103", true}}));
  EXPECT_TRUE(tailscale.leftOut.empty());

  EXPECT_EQ(
      describeLeftOut({{"docker0", InterfaceUse::containerLink}, {"wg0", InterfaceUse::tunnel}}),
      "docker0 (the host side of a container or virtual-machine link), wg0 (a tunnel, VPN or "
      "point-to-point link)");
  // Eight interfaces go past the limit of the description: veth0 to veth5 are spelled out, and the
  // remaining two become "and 2 more".
  std::vector<LeftOutInterface> many;
  for (int i = 0; i < 8; ++i)
    many.push_back({"veth" + std::to_string(i), InterfaceUse::containerLink});
  EXPECT_TRUE(
      describeLeftOut(many).ends_with("veth5 (the host side of a container or "
                                      "virtual-machine link) and 2 more"))
      << describeLeftOut(many);
  EXPECT_EQ(describeLeftOut({}), "");
}

// A failed listing (nullopt) and an empty one end the same way. The host name is known in both
// cases but isn't offered without an address to go with it, and the third member may be null.
TEST(LocalAddressSelection, UnreadableOrEmptyInterfaceListGivesNothing) {
  NetworkInterfaces unreadable{[] { return std::nullopt; }, [] { return std::string("box"); },
                               nullptr};
  EXPECT_TRUE(enumerateLocalAddresses(unreadable).empty());
  NetworkInterfaces empty{[] { return std::vector<InterfaceAddress>{}; },
                          [] { return std::string("box"); }, nullptr};
  EXPECT_TRUE(enumerateLocalAddresses(empty).empty());
}

TEST(LocalAddressSelection, SystemListingHoldsOnlyUsableEntries) {
  // Whatever this machine has: every entry must pass the rules.
  MainLoop loop(MainLoop::Mode::virtualTime);
  const NetworkInterfaces system = systemNetworkInterfaces(AvahiBus::make(loop));
  // An empty list passes too, as a build machine may have no usable network.
  for (const auto& address : enumerateLocalAddresses(system)) {
    EXPECT_EQ(address.host.find('%'), std::string::npos) << address.id();
    EXPECT_NE(address.interface, "lo") << address.id();
  }
}

// Digit runs compare as numbers: eth2 comes before eth10, although byte by byte "1" would come
// before "2".
TEST(LocalAddressOrder, InterfaceNamesCompareLikeAFileBrowserWithByteTieBreaks) {
  EXPECT_LT(compareInterfaceNames("eth2", "eth10"), 0);
  EXPECT_GT(compareInterfaceNames("eth10", "eth2"), 0);
  EXPECT_LT(compareInterfaceNames("eth0", "wlan0"), 0);
  EXPECT_EQ(compareInterfaceNames("eth0", "eth0"), 0);
  // Called equal by the natural order, told apart by bytes, consistently.
  EXPECT_NE(compareInterfaceNames("eth01", "eth1"), 0);
  // Swapping the arguments must flip the result exactly. If both calls could say "less", a sort
  // using this comparison would have no valid order.
  EXPECT_EQ(compareInterfaceNames("eth01", "eth1"), -compareInterfaceNames("eth1", "eth01"));
  EXPECT_NE(compareInterfaceNames("ETH0", "eth0"), 0);
  // Very long digit runs do not overflow.
  EXPECT_LT(compareInterfaceNames("e99999999999999999999", "e100000000000000000000"), 0);
}

// std::sort has undefined behaviour with a comparison that breaks these rules, so they are tried
// on every combination. The names include near ties such as eth0, eth00 and ETH0, where a natural
// order with a fallback is most likely to contradict itself.
TEST(LocalAddressOrder, IsAStrictWeakOrdering) {
  std::vector<LocalAddress> all;
  // 7 interfaces, 5 hosts and 2 flag values make 70 addresses, so the innermost loop runs 343,000
  // times.
  for (std::string interface : {"eth0", "eth00", "ETH0", "eth2", "eth10", "local", "wl0"}) {
    for (std::string host : {"10.0.0.9", "10.0.0.10", "fd00::1", "a.local", "B.local"}) {
      for (bool tailscale : {false, true}) all.push_back({interface, host, tailscale});
    }
  }
  auto less = localAddressPrecedes;
  for (const auto& a : all) {
    EXPECT_FALSE(less(a, a));
    for (const auto& b : all) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a.id() << " " << b.id();
      }
      for (const auto& c : all) {
        // Transitivity: if a comes before b and b before c, then a comes before c.
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c));
        }
        // Two addresses are equivalent when neither comes first. That must carry over from a, b
        // and b, c to a, c, or equal entries wouldn't form clear groups.
        bool abEqual = !less(a, b) && !less(b, a);
        bool bcEqual = !less(b, c) && !less(c, b);
        if (abEqual && bcEqual) {
          EXPECT_TRUE(!less(a, c) && !less(c, a));
        }
      }
    }
  }
}

TEST(LocalAddressValue, IdentifierEqualityAndHash) {
  LocalAddress a{"eth0", "192.168.1.20", false};
  EXPECT_EQ(a.id(), "eth0:192.168.1.20");
  LocalAddress b = a;
  b.isTailscale = true;
  // Both have the same id(), so equality has to look at the Tailscale flag as well.
  EXPECT_NE(a, b);
  // Equal values must hash alike, or a hashed container would miss an entry it holds.
  EXPECT_EQ(LocalAddressHash{}(a), LocalAddressHash{}(LocalAddress{a}));
}

}  // namespace
}  // namespace kiv
