#pragma once

// The computer's usable addresses: what a phone may be told to dial. Private
// addresses of Ethernet and Wi-Fi interfaces, Tailscale IPv4 addresses of tunnel
// interfaces, and the ".local" name when the computer has a local-network address.
// Which addresses qualify is the peer-address policy (protocol/KivPeerAddress.h).
//
// Which interfaces carry the LAN, and which tunnels may carry Tailscale, is
// decided by their names and what the system says they are (interfaceUse,
// platform/netif/InterfaceKinds.h): Ethernet and Wi-Fi, and bridges and bonds over
// them, count; container and virtual-machine links and other tunnels do not.
//
// Thread: the loop thread. Every listing reads the interface list afresh; the
// host name is the last one the multicast DNS daemon announced (NetworkInterfaces.h).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif/NetworkInterfaces.h"

namespace kiv {

struct LocalAddress {
  // The system's interface name, or "local" for the entry of the ".local" name.
  std::string interface;
  // Numeric IPv4 or IPv6 text (never scoped), or the local host name + ".local".
  std::string host;
  bool isTailscale = false;

  // interface:host, for instance "eth0:192.168.1.20"; keeps the user's choice.
  std::string id() const { return interface + ":" + host; }
  bool operator==(const LocalAddress&) const = default;
};

struct LocalAddressHash {
  std::size_t operator()(const LocalAddress& address) const;
};

// The list's order: IPv4 addresses, then IPv6 addresses, then ".local" names; within
// one kind by interface name (digit runs by value, so eth2 before eth10), then by host
// text in byte order. A strict weak ordering.
bool localAddressPrecedes(const LocalAddress& a, const LocalAddress& b);

// Interface names compared as a file browser does: letters without regard to case,
// digit runs by numeric value; names that this calls equal ("eth01", "eth1") fall
// back to byte order, so only identical names compare equal. Negative, 0, positive.
int compareInterfaceNames(std::string_view a, std::string_view b);

// An interface left out of the listing although it has an address a phone could
// use (private, not link-local), with the reason.
struct LeftOutInterface {
  std::string interface;
  InterfaceUse use = InterfaceUse::noDevice;

  bool operator==(const LeftOutInterface&) const = default;
};

struct LocalAddressSurvey {
  std::vector<LocalAddress> addresses;
  // By interface name (compareInterfaceNames), each interface once.
  std::vector<LeftOutInterface> leftOut;
};

// The usable addresses among `interfaces` (in the system's order), without exact
// duplicates, sorted; `kinds` says what each interface is (empty: names alone
// decide). `localHostName` is asked at most once, and only when a scoped IPv6
// address or the ".local" entry needs it.
LocalAddressSurvey surveyLocalAddresses(
    const std::vector<InterfaceAddress>& interfaces,
    const std::function<std::optional<std::string>()>& localHostName,
    const InterfaceKinds& kinds = {});
std::vector<LocalAddress> selectLocalAddresses(
    const std::vector<InterfaceAddress>& interfaces,
    const std::function<std::optional<std::string>()>& localHostName,
    const InterfaceKinds& kinds = {});

// Reads `system` (systemNetworkInterfaces, made once by the owner so that every
// refresh shares one bus connection) and surveys; empty when the interface list
// cannot be read.
LocalAddressSurvey surveyLocalAddresses(const NetworkInterfaces& system);
std::vector<LocalAddress> enumerateLocalAddresses(const NetworkInterfaces& system);

// "docker0 (the host side of a container or virtual-machine link), wg0 (a
// tunnel, VPN or point-to-point link)": the first six, then " and N more"; empty
// for an empty list.
std::string describeLeftOut(const std::vector<LeftOutInterface>& leftOut);

}  // namespace kiv
