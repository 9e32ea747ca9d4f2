/*
 * Sorts network interfaces by what they can be used for, from their names and from the entries a
 * sysfs-style folder holds for each. One pass over that folder records the raw facts in a map, and
 * later decisions work from the map and the name alone, without touching the file system. Name
 * prefixes are tried first, then the recorded facts, then the interfaces underneath, followed
 * recursively. Read failures raise no error of their own: they leave a fact unset or the map
 * shorter.
 */
#include "platform/netif/InterfaceKinds.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace kiv {
namespace {

constexpr std::size_t kMaxInterfaces = 4096;
constexpr std::size_t kMaxPorts = 256;
constexpr int kMaxPortDepth = 8;
constexpr int kEthernet = 1;    // ARPHRD_ETHER, also Wi-Fi's
constexpr int kLoopback = 772;  // ARPHRD_LOOPBACK

// Looks at the entry itself without following a link, so a link whose target is gone still counts.
// A failed lookup counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The first line of a small sysfs file; empty when it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (file) std::getline(file, line);
  // An overlong line is dropped whole, since a cut one could end in half an interface name.
  if (line.size() > 4096) line.clear();
  return line;
}

// Returns 0 for a file that is unreadable, empty or not a number; decide takes 0 as unknown, not
// as a tunnel.
int linkType(const std::filesystem::path& path) {
  const std::string text = firstLine(path);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return 0;
  return value;
}

// The names of the entries of `folder` that begin with `prefix`, the prefix
// taken off (at most 256).
std::vector<std::string> entryNames(const std::filesystem::path& folder,
                                    std::string_view prefix = {}) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (names.size() == kMaxPorts) break;
    const std::string entry = it->path().filename().string();
    // The strict size test skips an entry that is nothing but the prefix, so no empty name gets
    // in; "lower_eth0" gives "eth0".
    if (entry.size() > prefix.size() && entry.starts_with(prefix))
      names.push_back(entry.substr(prefix.size()));
  }
  return names;
}

std::vector<std::string> bondMembers(const std::filesystem::path& file) {
  std::vector<std::string> ports;
  const std::string text = firstLine(file);
  std::size_t start = 0;
  while (start < text.size() && ports.size() < kMaxPorts) {
    // Without a further space, find gives npos and min turns it into the text's end. For "eth0
    // eth1" the ends are 4 and 9; doubled spaces give an empty piece, which is skipped.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) ports.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ports;
}

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

InterfaceUse decide(std::string_view name, const InterfaceKinds& kinds, int depth) {
  if (startsWithAny(name, {"tailscale", "tun"})) return InterfaceUse::tailscale;
  if (startsWithAny(name, {"en", "eth", "wl"})) return InterfaceUse::lan;
  if (startsWithAny(name, {"docker", "veth", "virbr"})) return InterfaceUse::containerLink;
  const auto found = kinds.find(name);
  if (found == kinds.end()) return InterfaceUse::noDevice;
  const InterfaceKind& kind = found->second;
  if (kind.type == kLoopback) return InterfaceUse::loopback;
  // Tested before device and wireless, so a non-Ethernet link type wins over hardware being
  // present.
  if (kind.tunDevice || (kind.type > 0 && kind.type != kEthernet)) return InterfaceUse::tunnel;
  if (kind.device || kind.wireless) return InterfaceUse::lan;
  // The depth limit ends the recursion when interfaces name each other in a circle; the name check
  // below only catches one that lists itself.
  if (!kind.ports.empty() && depth < kMaxPortDepth) {
    for (const std::string& port : kind.ports) {
      // One LAN port is enough: ports veth1 and eth0 make a bridge LAN, veth1 alone leaves it
      // without a device.
      if (port != name && decide(port, kinds, depth + 1) == InterfaceUse::lan) {
        return InterfaceUse::lan;
      }
    }
  }
  return InterfaceUse::noDevice;
}

}  // namespace

InterfaceKinds readInterfaceKinds(const std::filesystem::path& root) {
  InterfaceKinds kinds;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (kinds.size() == kMaxInterfaces) break;
    const std::filesystem::path folder = it->path();
    InterfaceKind kind;
    kind.device = present(folder / "device");
    kind.wireless = present(folder / "wireless") || present(folder / "phy80211");
    kind.bridge = isFolder(folder / "bridge");
    kind.bond = isFolder(folder / "bonding");
    kind.tunDevice = present(folder / "tun_flags");
    kind.type = linkType(folder / "type");
    if (kind.bridge) kind.ports = entryNames(folder / "brif");
    if (kind.bond) kind.ports = bondMembers(folder / "bonding" / "slaves");
    // The interfaces a VLAN, macvlan or ipvlan runs over: linked as lower_<name>.
    if (!kind.bridge && !kind.bond) {
      kind.ports = entryNames(folder, "lower_");
      // Directory order is unspecified; sorting makes the list repeatable.
      std::sort(kind.ports.begin(), kind.ports.end());
    }
    kinds.emplace(folder.filename().string(), std::move(kind));
  }
  return kinds;
}

InterfaceUse interfaceUse(std::string_view name, const InterfaceKinds& kinds) {
  return decide(name, kinds, 0);
}

std::string_view leftOutReason(InterfaceUse use) {
  switch (use) {
    case InterfaceUse::lan:
    case InterfaceUse::tailscale:
      return {};
    case InterfaceUse::loopback:
      return "the loopback interface";
    case InterfaceUse::containerLink:
      return "the host side of a container or virtual-machine link";
    case InterfaceUse::tunnel:
      return "a tunnel, VPN or point-to-point link";
    case InterfaceUse::noDevice:
      return "no network device under it";
  }
  return {};
}

}  // namespace kiv
