#pragma once

// The computer's network interfaces as the address listing needs them: each
// interface address with its interface's name and flags and its numeric host
// text, what each interface is, and the local host name announced by multicast
// DNS. One port, filled by the Linux backend (getifaddrs, /sys/class/net, Avahi)
// or by a test's own list.
//
// Thread: the loop thread. Calls are synchronous and never wait for another
// process: the interface list is read afresh from the kernel, and the host name
// is the one last learnt (see systemNetworkInterfaces).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif/InterfaceKinds.h"

namespace kiv {

struct InterfaceAddress {
  enum class Family { none, ipv4, ipv6, other };

  std::string interface;  // the system's interface name, such as eth0 or wlp2s0
  bool up = false;
  bool loopback = false;
  Family family = Family::none;  // none: the entry carries no address
  // The address in numeric text form (a scoped IPv6 address carries "%zone"); absent
  // when it could not be converted. Valid UTF-8.
  std::optional<std::string> numericHost;
  // The link is operational (IFF_RUNNING: a cable plugged in, a wireless
  // association); an interface that is up without it carries nothing.
  bool running = true;

  bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterfaces {
  // Every interface address in the system's order; no value when the list cannot be
  // read.
  std::function<std::optional<std::vector<InterfaceAddress>>()> addresses;
  // The name this computer announces by multicast DNS, without ".local"; no value
  // when it has none.
  std::function<std::optional<std::string>()> localHostName;
  // What each interface is, read afresh (InterfaceKinds.h). Empty, or absent:
  // interface names alone decide.
  std::function<InterfaceKinds()> kinds;
};

class AvahiBus;

// getifaddrs and getnameinfo; /sys/class/net; the host name the Avahi daemon
// announces. Each `localHostName` call answers at once with the name last learnt
// and asks the daemon again over `avahi` (one call on that shared connection,
// bounded by its time-out), so a listing sees a renamed host by its next refresh.
// Until the daemon has answered, and whenever its last answer was a failure (no
// daemon, or one that does not answer), there is no name: nothing announces it,
// so a phone could not reach it.
NetworkInterfaces systemNetworkInterfaces(std::shared_ptr<AvahiBus> avahi);

// Replaces malformed UTF-8 sequences with U+FFFD.
std::string sanitizeUtf8(std::string_view text);

}  // namespace kiv
