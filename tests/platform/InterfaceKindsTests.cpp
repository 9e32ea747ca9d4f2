// What an interface is, read from /sys/class/net, and whether its addresses may be
// offered to a phone: shapes of a sysfs tree made in a scratch folder, then the
// kernel's own tree in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/netif/InterfaceKinds.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// One interface folder as the kernel lays it out.
struct Shape {
  std::string name;
  // Linux gives 1 to Ethernet-like links, so a shape that sets nothing else looks like Ethernet
  // with no hardware behind it.
  std::string type = "1";  // absent ("") for no type file
  bool device = false;
  bool wireless = false;
  bool tun = false;
  std::vector<std::string> bridgePorts = {};  // makes a bridge when not empty or `bridge`
  bool bridge = false;
  std::vector<std::string> bondMembers = {};  // makes a bond
  std::vector<std::string> lowers = {};       // a VLAN's or macvlan's lower interfaces
};

// A /sys/class/net of the test's own.
struct FakeSysfs {
  fs::path root;
  FakeSysfs() {
    // mkdtemp writes the unique suffix into the array itself, so this must be a writable local
    // array and not a pointer to a literal.
    char templ[] = "/tmp/pivra-sysfs.XXXXXX";
    root = ::mkdtemp(templ);
  }
  ~FakeSysfs() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    // Links are removed themselves and never followed, so nothing outside root is touched.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Writes one interface folder. Shapes may be added in any order, because links to other
  // interfaces are only written and their targets need not exist.
  void add(const Shape& shape) {
    const fs::path folder = root / shape.name;
    fs::create_directories(folder / "statistics");
    if (!shape.type.empty()) std::ofstream(folder / "type") << shape.type << "\n";
    // As in sysfs, `device` is a link into the device tree (not followed here).
    if (shape.device)
      fs::create_directory_symlink("../../devices/pci0000:00/0000:00:1f.6", folder / "device");
    if (shape.wireless) fs::create_directory_symlink("../../ieee80211/phy0", folder / "phy80211");
    // Taps and tuns get the same flags here, so rows that expect different uses for them (vnet3 a
    // tunnel, tun3 Tailscale) differ in name and type only.
    if (shape.tun) std::ofstream(folder / "tun_flags") << "0x1002\n";
    // The flag is needed for a bridge without ports, which still has a brif folder, only an empty
    // one.
    if (shape.bridge || !shape.bridgePorts.empty()) {
      fs::create_directory(folder / "bridge");
      fs::create_directory(folder / "brif");
      for (const auto& port : shape.bridgePorts) {
        // The entry's name is the port's name. The port may lack a folder of its own, as eth1 does
        // under br1.
        fs::create_directory_symlink("../../" + port + "/brport", folder / "brif" / port);
      }
    }
    // The lower interface's name follows the prefix: vlan5 over enp3s0 gets a link called
    // lower_enp3s0.
    for (const auto& lower : shape.lowers)
      fs::create_directory_symlink("../" + lower, folder / ("lower_" + lower));
    if (!shape.bondMembers.empty()) {
      fs::create_directory(folder / "bonding");
      // All members stand on one line with single spaces between them, so lan1 and lan2 become
      // "lan1 lan2" and a newline.
      std::ofstream slaves(folder / "bonding" / "slaves");
      for (std::size_t i = 0; i < shape.bondMembers.size(); ++i) {
        slaves << (i ? " " : "") << shape.bondMembers[i];
      }
      slaves << "\n";
    }
  }
};

// Gives failures a readable word instead of a number. A new enumerator needs a case here: two
// values without one would both give "?" and compare equal in the table below.
const char* name(InterfaceUse use) {
  switch (use) {
    case InterfaceUse::lan:
      return "lan";
    case InterfaceUse::tailscale:
      return "tailscale";
    case InterfaceUse::loopback:
      return "loopback";
    case InterfaceUse::containerLink:
      return "containerLink";
    case InterfaceUse::tunnel:
      return "tunnel";
    case InterfaceUse::noDevice:
      return "noDevice";
  }
  return "?";
}

TEST(InterfaceKinds, ShapesOfSysClassNet) {
  struct Row {
    const char* what;
    std::vector<Shape> tree;
    // The name to classify. It need not be in the tree, as the last row shows.
    std::string interface;
    InterfaceUse expected;
  };
  const Shape card{.name = "enp3s0", .device = true};
  const Shape card1{.name = "lan1", .device = true};
  const Shape card2{.name = "lan2", .device = true};
  // Differs from the cards above only in its name and in having no device link.
  const Shape veth{.name = "veth12"};
  // Neighbouring rows show which fact decides. Stacked interfaces are judged by what lies at the
  // bottom: vmbr0 leads to bond0, then to lan1, which has a device, so it is lan. A name can
  // outweigh the ports, as with docker0 over a card. Names also matter where facts are missing:
  // eth1 under br1 counts as a card, but lan7 under bond1 does not, and eth0 is lan while dummy0,
  // of the same shape, is noDevice.
  const std::vector<Row> rows = {
      {"a card renamed by the user", {{.name = "lan0", .device = true}}, "lan0", InterfaceUse::lan},
      {"USB tethering from a phone", {{.name = "usb0", .device = true}}, "usb0", InterfaceUse::lan},
      {"Wi-Fi under another name", {{.name = "wifi", .wireless = true}}, "wifi", InterfaceUse::lan},
      {"a bridge over a card",
       {card, {.name = "br0", .bridgePorts = {"enp3s0"}}},
       "br0",
       InterfaceUse::lan},
      {"a bond of two cards",
       {card1, card2, {.name = "bond0", .bondMembers = {"lan1", "lan2"}}},
       "bond0",
       InterfaceUse::lan},
      {"a bridge over a bond over cards",
       {card1,
        {.name = "bond0", .bondMembers = {"lan1"}},
        {.name = "vmbr0", .bridgePorts = {"bond0"}}},
       "vmbr0",
       InterfaceUse::lan},
      {"a bridge over a card named by the kernel's old scheme (eth1 has no facts)",
       {{.name = "br1", .bridgePorts = {"eth1"}}},
       "br1",
       InterfaceUse::lan},
      {"a bridge of container links",
       {veth, {.name = "br-1a2b", .bridgePorts = {"veth12"}}},
       "br-1a2b",
       InterfaceUse::noDevice},
      {"a bridge with no port", {{.name = "br9", .bridge = true}}, "br9", InterfaceUse::noDevice},
      {"a VLAN over a card",
       {card, {.name = "vlan5", .lowers = {"enp3s0"}}},
       "vlan5",
       InterfaceUse::lan},
      {"a macvlan over a bridge over a card",
       {card, {.name = "br0", .bridgePorts = {"enp3s0"}}, {.name = "mv0", .lowers = {"br0"}}},
       "mv0",
       InterfaceUse::lan},
      {"a macvlan over a container link",
       {veth, {.name = "mv1", .lowers = {"veth12"}}},
       "mv1",
       InterfaceUse::noDevice},
      {"bridges that name each other as ports do not loop",
       {{.name = "brA", .bridgePorts = {"brB"}}, {.name = "brB", .bridgePorts = {"brA"}}},
       "brA",
       InterfaceUse::noDevice},
      {"a bond whose member is gone",
       {{.name = "bond1", .bondMembers = {"lan7"}}},
       "bond1",
       InterfaceUse::noDevice},
      {"docker0 is left out even with a card in it",
       {card, {.name = "docker0", .bridgePorts = {"enp3s0"}}},
       "docker0",
       InterfaceUse::containerLink},
      {"the host side of a container link", {veth}, "veth12", InterfaceUse::containerLink},
      {"libvirt's bridge",
       {{.name = "virbr0", .bridge = true}},
       "virbr0",
       InterfaceUse::containerLink},
      {"a virtual machine's tap", {{.name = "vnet3", .tun = true}}, "vnet3", InterfaceUse::tunnel},
      {"WireGuard (no link-layer type)",
       {{.name = "wg0", .type = "65534"}},
       "wg0",
       InterfaceUse::tunnel},
      {"GRE", {{.name = "gre1", .type = "778"}}, "gre1", InterfaceUse::tunnel},
      {"PPP", {{.name = "ppp0", .type = "512"}}, "ppp0", InterfaceUse::tunnel},
      {"a modem's raw IP device",
       {{.name = "wwan0", .type = "519", .device = true}},
       "wwan0",
       InterfaceUse::tunnel},
      {"Tailscale",
       {{.name = "tailscale0", .type = "65534", .tun = true}},
       "tailscale0",
       InterfaceUse::tailscale},
      {"a tun device may carry Tailscale",
       {{.name = "tun3", .type = "65534", .tun = true}},
       "tun3",
       InterfaceUse::tailscale},
      {"a dummy", {{.name = "dummy0"}}, "dummy0", InterfaceUse::noDevice},
      {"a type that cannot be read is not taken for a tunnel",
       {{.name = "lan3", .type = "", .device = true}},
       "lan3",
       InterfaceUse::lan},
      {"loopback", {{.name = "lo", .type = "772"}}, "lo", InterfaceUse::loopback},
      {"eth0 inside a container: a veth without a device, kept by its name",
       {{.name = "eth0"}},
       "eth0",
       InterfaceUse::lan},
      {"an interface gone since the listing: names alone decide",
       {},
       "br0",
       InterfaceUse::noDevice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row and removed at the end of the pass, so no interface is carried into
    // the next row.
    FakeSysfs sysfs;
    for (const Shape& shape : row.tree) sysfs.add(shape);
    const InterfaceKinds kinds = readInterfaceKinds(sysfs.root);
    // One entry for each folder: a port that is only named, such as eth1 under br1, adds none, and
    // an interface without a type file still counts.
    EXPECT_EQ(kinds.size(), row.tree.size());
    EXPECT_STREQ(name(interfaceUse(row.interface, kinds)), name(row.expected));
  }
}

TEST(InterfaceKinds, ReadsWhatTheTreeHolds) {
  FakeSysfs sysfs;
  sysfs.add({.name = "bond0", .bondMembers = {"lan1", "lan2"}});
  sysfs.add({.name = "br0", .bridgePorts = {"bond0", "tap4"}});
  sysfs.add({.name = "tap4", .tun = true});
  sysfs.add({.name = "wlp2s0", .device = true, .wireless = true});
  const InterfaceKinds kinds = readInterfaceKinds(sysfs.root);
  // lan1 and lan2 appear only as members of bond0 and have no folder, so they are not among the
  // four.
  ASSERT_EQ(kinds.size(), 4u);
  // Members are compared unsorted, so they must keep the order of the slaves file.
  EXPECT_EQ(kinds.at("bond0"), (InterfaceKind{.bond = true, .ports = {"lan1", "lan2"}}));
  // A copy, since the map is const and the ports need sorting: they come from folder entries,
  // which are listed in no fixed order.
  auto bridge = kinds.at("br0");
  std::sort(bridge.ports.begin(), bridge.ports.end());
  EXPECT_EQ(bridge, (InterfaceKind{.bridge = true, .ports = {"bond0", "tap4"}}));
  EXPECT_EQ(kinds.at("tap4"), (InterfaceKind{.tunDevice = true}));
  EXPECT_EQ(kinds.at("wlp2s0"), (InterfaceKind{.device = true, .wireless = true}));
  // A folder that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(readInterfaceKinds("/tmp/pivra-no-such-sysfs").empty());
}

TEST(InterfaceKinds, ReasonsForWhatIsLeftOut) {
  EXPECT_EQ(leftOutReason(InterfaceUse::lan), "");
  EXPECT_EQ(leftOutReason(InterfaceUse::tailscale), "");
  // The wording is compared whole, so a reworded reason must be changed here too.
  EXPECT_EQ(leftOutReason(InterfaceUse::containerLink),
            "the host side of a container or virtual-machine link");
  EXPECT_EQ(leftOutReason(InterfaceUse::tunnel), "a tunnel, VPN or point-to-point link");
  EXPECT_EQ(leftOutReason(InterfaceUse::noDevice), "no network device under it");
}

// The kernel's own tree: this machine's interfaces, then, in a network namespace
// of the test's own with sysfs mounted afresh, a bridge of a veth and a tap.
TEST(InterfaceKinds, TheKernelsTree) {
  const InterfaceKinds own = readInterfaceKinds();
  ASSERT_FALSE(own.empty()) << "/sys/class/net unreadable";
  // The machine's interfaces are not known beforehand, so only two combinations of facts are
  // checked and other interfaces are passed over.
  for (const auto& [interface, kind] : own) {
    SCOPED_TRACE(interface);
    if (kind.type == 772) {
      EXPECT_EQ(interfaceUse(interface, own), InterfaceUse::loopback);
    }
    if (kind.device && kind.type == 1) {
      EXPECT_EQ(interfaceUse(interface, own), InterfaceUse::lan);
    }
  }

  // Exit codes of the child: 0 as expected, 77 no namespace here, others the failed check.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(77);
    // A new mount namespace can still share mount events with the old one. Making every mount
    // private first keeps the sysfs mount below out of the parent's view.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // A sysfs mount shows the network namespace it was mounted from, so this must follow unshare.
    // Through the inherited mount the child would still see the machine's interfaces.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) ::_exit(77);
    // The shell inherits the child's namespaces. The result is pbr0 over pveth0 and pbr1 over
    // ptap0, with pveth1 left free for the macvlan below. The first command that fails ends the
    // chain, and the test is skipped.
    if (std::system("ip link add pbr0 type bridge && ip link add pveth0 type veth peer name "
                    "pveth1 && ip link set pveth0 master pbr0 && ip tuntap add ptap0 mode tap && "
                    "ip link add pbr1 type bridge && ip link set ptap0 master pbr1") != 0) {
      ::_exit(77);
    }
    const InterfaceKinds kinds = readInterfaceKinds();
    // The whole list is compared, so an extra or repeated port fails as well as a missing one.
    if (!kinds.contains("pbr0") || kinds.at("pbr0").ports != std::vector<std::string>{"pveth0"}) {
      ::_exit(1);
    }
    if (interfaceUse("pbr0", kinds) != InterfaceUse::noDevice) ::_exit(2);
    // Unlike veth12 in the table, which is a containerLink, this end of a veth pair has a name
    // starting with "pveth" and is expected to come out as noDevice.
    if (interfaceUse("pveth0", kinds) != InterfaceUse::noDevice) ::_exit(3);
    if (interfaceUse("ptap0", kinds) != InterfaceUse::tunnel) ::_exit(4);
    // The tap below is a tunnel, yet the bridge over it is not: having a port is not enough
    // without a device beneath.
    if (interfaceUse("pbr1", kinds) != InterfaceUse::noDevice) ::_exit(5);
    // The kernel gives every new network namespace its own lo, so none had to be created.
    if (interfaceUse("lo", kinds) != InterfaceUse::loopback) ::_exit(6);
    // A macvlan over the container link, where the kernel has macvlan: its
    // lower interface is followed, and it is a container link's.
    if (std::system("ip link add link pveth1 name pmv0 type macvlan 2>/dev/null") == 0) {
      // Read again, because kinds was filled before pmv0 existed.
      const InterfaceKinds stacked = readInterfaceKinds();
      if (!stacked.contains("pmv0") ||
          stacked.at("pmv0").ports != std::vector<std::string>{"pveth1"}) {
        ::_exit(7);
      }
      if (interfaceUse("pmv0", stacked) != InterfaceUse::noDevice) ::_exit(8);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  // Must come before the comparison with 0, or a machine without the needed rights or tools would
  // fail instead of skipping.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or iproute2 here (root?)";
  // On failure the printed status tells which check it was: 4, for example, means ptap0 was not
  // taken for a tunnel.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
}  // namespace kiv
