#pragma once

// The computer's usable addresses: what a phone may be told to dial. Private
// addresses of Ethernet and Wi-Fi interfaces, Tailscale IPv4 addresses of tunnel
// interfaces, and the ".local" name when the computer has a local-network address.
// Which addresses qualify is the peer-address policy (protocol/KivPeerAddress.h).
//
// Interface classes on Linux: names beginning "en", "eth" or "wl" are Ethernet and
// Wi-Fi; names beginning "tailscale" or "tun" are tunnels, where only Tailscale
// IPv4 addresses count.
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

// The usable addresses among `interfaces` (in the system's order), without exact
// duplicates, sorted. `localHostName` is asked at most once, and only when a scoped
// IPv6 address or the ".local" entry needs it.
std::vector<LocalAddress> selectLocalAddresses(
    const std::vector<InterfaceAddress>& interfaces,
    const std::function<std::optional<std::string>()>& localHostName);

// Reads `system` (systemNetworkInterfaces, made once by the owner so that every
// refresh shares one bus connection) and selects; empty when the interface list
// cannot be read.
std::vector<LocalAddress> enumerateLocalAddresses(const NetworkInterfaces& system);

}  // namespace kiv
