// Sharing on the kernel's own interfaces in a network namespace of the test's
// own: the interface list (getifaddrs, and /sys/class/net mounted afresh), the
// routing socket's changes and a listener on every address are real; the rest
// of the platform is simulated, on the virtual clock. The bridge that carries
// the only address phones are offered is deleted while a phone is connected
// over it, then made again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "SimulatedPlatform.h"
#include "platform/netif/NetlinkPathMonitor.h"
#include "session/CompanionModel.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

constexpr std::string_view kWaiting =
    "Waiting for your network. Sharing will resume automatically; your devices stay paired. The "
    "only addresses are on interfaces phones are not offered: docker0 (the host side of a "
    "container or virtual-machine link).";
constexpr std::string_view kResumed = "Sharing resumed. Reconnect from Pivra on your iPhone.";
constexpr std::string_view kBridge = "192.168.77.2";

// A phone over TLS to `host`, keyed from the credential store.
struct Phone {
  std::shared_ptr<SecureChannel> channel;
  bool statusHeard = false;
};

std::shared_ptr<Phone> connectPhone(test::SimulatedPlatform& sim, std::string_view host,
                                    std::uint16_t port) {
  auto phone = std::make_shared<Phone>();
  const auto key = sim.secrets.item(PairingSecretStore::itemKey());
  if (!key) return phone;
  KivClientInfo hello;
  hello.name = "Test iPhone";
  hello.version = 1;
  phone->channel =
      SecureChannel::connectTo(sim.loop, *SocketAddress::numeric(std::string(host), port),
                               SecureChannel::makeClientParameters(*key), hello);
  Phone* raw = phone.get();
  phone->channel->onMessage = [raw](const KivMessage& m) {
    if (m.get<KivMessage::Status>()) raw->statusHeard = true;
  };
  phone->channel->start();
  return phone;
}

// The child's side: in its namespace, the scenario; the first check that fails
// is written to `report` and ends the child with 1.
[[noreturn]] void runInNamespace(int report) {
  const auto fail = [report](const std::string& what) {
    const std::string line = what + "\n";
    (void)!::write(report, line.data(), line.size());
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(77);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) ::_exit(77);
  // The LAN on a bridge over a card (a veth named as one), and a container
  // link's bridge, each port up with its peer.
  const std::string bridge =
      "ip link add br0 type bridge && ip link set eth7 master br0 && ip addr add " +
      std::string(kBridge) + "/24 dev br0 && ip link set br0 up";
  if (std::system(("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                   "ip link set eth7 up && ip link set eth8 up && "
                   "ip link add docker0 type bridge && ip link add vethc0 type veth peer name "
                   "vethc1 && ip link set vethc0 master docker0 && ip link set vethc0 up && "
                   "ip link set vethc1 up && ip addr add 172.17.0.1/16 dev docker0 && "
                   "ip link set docker0 up && " +
                   bridge)
                      .c_str()) != 0) {
    ::_exit(77);
  }

  test::SimulatedPlatform sim;
  Platform p = sim.platform();
  p.interfaces = systemNetworkInterfaces(nullptr);
  auto opened = NetlinkPathMonitor::open(sim.loop, p.interfaces);
  if (!std::holds_alternative<std::unique_ptr<NetlinkPathMonitor>>(opened)) ::_exit(77);
  auto monitor = std::move(std::get<std::unique_ptr<NetlinkPathMonitor>>(opened));
  p.pathMonitor = {
      [&monitor](std::function<void(bool)> onUpdate) { monitor->start(std::move(onUpdate)); },
      [&monitor] { monitor->cancel(); }};
  p.server = {
      [&sim] { return KivSecureServer::make(sim.loop, sim.bonjour.port(), sim.log.port()); }, 0};
  p.permissions.screenRecording = [] { return true; };
  p.permissions.accessibility = [] { return true; };
  auto model = CompanionModel::make(std::move(p));

  // Waits for `done` while the kernel's messages arrive and virtual time runs
  // on in steps; the deadline only guards against a hang.
  const auto waitFor = [&](const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      sim.loop.runUntilIdle();
      if (done()) return;
      if (std::chrono::steady_clock::now() > deadline) {
        fail("never " + what + "; the status: " + model->status());
      }
      sim.loop.runUntil(done, 0.02);
      sim.loop.advance(0.25);
    }
  };

  model->startSharing();
  waitFor([&] { return model->port().has_value(); }, "listening");
  const std::uint16_t port = *model->port();
  auto first = connectPhone(sim, kBridge, port);
  waitFor([&] { return first->statusHeard && model->clientName().has_value(); },
          "the phone connected over the bridge");

  if (std::system("ip link del br0") != 0) fail("ip link del br0 failed");
  // The phone was on the far side of the deleted link: what shows it was let
  // go is this side.
  waitFor([&] { return model->isPausedForNetwork() && !model->clientName(); },
          "waiting for the network with the phone let go");
  if (model->status() != kWaiting) fail("waiting with the status: " + model->status());
  if (model->isSharing() || model->server()) fail("a listener is still held");
  if (sim.bonjour.current()) fail("still advertised");
  if (!test::refusedOnLoopback(port)) fail("the port still takes connections");
  const std::string connectionReport = model->connectionReport();
  if (connectionReport.find("Listening: false\n") == std::string::npos ||
      connectionReport.find("Waiting for network: true\n") == std::string::npos) {
    fail("the report: " + connectionReport);
  }

  if (std::system(bridge.c_str()) != 0) fail("making the bridge again failed");
  waitFor([&] { return model->port().has_value() && model->status() == kResumed; },
          "listening again");
  if (!sim.bonjour.current()) fail("not advertised again");
  auto second = connectPhone(sim, kBridge, *model->port());
  waitFor([&] { return second->statusHeard && model->clientName().has_value(); },
          "a phone connected over the bridge again");
  int said = 0;
  for (const auto& entry : sim.log.journalEntries()) {
    said += entry.message == "Sharing waits for a network: no address is on offer.";
  }
  if (said != 1) fail("the journal said it was waiting " + std::to_string(said) + " times");
  ::_exit(0);
}

TEST(LostNetwork, TheOnlyOfferedInterfaceGoesAndComesBack) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    runInNamespace(report[1]);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or iproute2 here (root?)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

}  // namespace
}  // namespace kiv
