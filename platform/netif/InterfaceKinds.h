#pragma once

// What each network interface is, and whether its addresses may be offered to a
// phone.
//
// The facts come from /sys/class/net (`readInterfaceKinds`, given the folder so a
// test can hand it a tree of its own); the decision (`interfaceUse`) is a pure
// function of an interface's name and those facts:
//   - names beginning "tailscale" or "tun" are tunnels that may carry Tailscale;
//   - names beginning "en", "eth" or "wl" carry the LAN (whatever the facts say: a
//     program inside a container or network namespace has its own eth0);
//   - names beginning "docker", "veth" or "virbr" are the host side of container
//     and virtual-machine links and are left out;
//   - any other Ethernet-type interface carries the LAN when it is a network device
//     (it has a `device` link: a card, a USB adapter or tethered phone, a virtual
//     machine's emulated card), is wireless, or is a bridge or bond with a port that
//     carries the LAN, or a VLAN, macvlan or ipvlan over an interface that does
//     (followed at most 8 deep);
//   - tun and tap devices and interfaces of another known link type (WireGuard,
//     GRE, SIT, PPP, a modem's raw IP) are left out as tunnels, and so is
//     everything without a network device under it (a dummy, a bridge of
//     container links).
// Without facts for a name (no sysfs, an interface gone meanwhile), only the name
// rules apply.
//
// Thread: any; `readInterfaceKinds` reads the file system (a few small reads per
// interface) and never throws.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// One interface as /sys/class/net/<name> shows it.
struct InterfaceKind {
  bool device = false;     // a `device` link: backed by hardware or an emulated card
  bool wireless = false;   // `wireless` or `phy80211`
  bool bridge = false;     // `bridge`
  bool bond = false;       // `bonding`
  bool tunDevice = false;  // `tun_flags`: a tun or tap device
  int type = 1;            // `type`, the ARPHRD_ link type: 1 Ethernet, 772 loopback
  // A bridge's ports (`brif/`), a bond's members (`bonding/slaves`), or the
  // interfaces a VLAN, macvlan or ipvlan runs over (its `lower_<name>` links).
  std::vector<std::string> ports = {};

  bool operator==(const InterfaceKind&) const = default;
};

using InterfaceKinds = std::map<std::string, InterfaceKind, std::less<>>;

// Every interface under `root` (normally /sys/class/net), at most 4096, each with
// at most 256 ports; empty when the folder cannot be read. A `type` that cannot be
// read is 0: unknown, and then not taken for another link type.
InterfaceKinds readInterfaceKinds(const std::filesystem::path& root = "/sys/class/net");

enum class InterfaceUse {
  lan,            // Ethernet, Wi-Fi, or what carries them: its private addresses count
  tailscale,      // a tunnel that may carry Tailscale: only Tailscale IPv4 addresses count
  loopback,       // left out
  containerLink,  // left out: the host side of a container or virtual-machine link
  tunnel,         // left out: a tunnel, VPN or point-to-point link (PPP, a modem)
  noDevice,       // left out: no network device under it
};

InterfaceUse interfaceUse(std::string_view name, const InterfaceKinds& kinds);

// Why an interface of this use is left out, as it follows the interface's name in
// a sentence, for instance "a tunnel or VPN"; empty for `lan` and `tailscale`.
std::string_view leftOutReason(InterfaceUse use);

}  // namespace kiv
