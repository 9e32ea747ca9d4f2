#pragma once

// Watches the kernel's routing socket (rtnetlink) for changes of links and
// addresses, and after each burst of changes reports whether the computer has
// a usable network path: some interface other than loopback up and running
// with an IPv4 or IPv6 address. Each wake-up reads every queued message; a
// queue the kernel overran (ENOBUFS) counts as a change, since a fresh look at
// the interfaces covers whatever was lost.
//
// Life: `open` makes the socket or returns the system's error text; `start`
// reports the first verdict from the loop and then one verdict per burst
// (changes within `kSettleSeconds` of each other count as one); `cancel` stops
// reporting. Destroying the monitor cancels it.
//
// Thread: the loop thread. Lifetime: the loop must outlive the monitor.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/netif/NetworkInterfaces.h"

namespace kiv {

class NetlinkPathMonitor {
 public:
  static constexpr double kSettleSeconds = 0.25;

  static std::variant<std::unique_ptr<NetlinkPathMonitor>, std::string> open(
      MainLoop& loop, NetworkInterfaces interfaces);
  ~NetlinkPathMonitor();
  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  void start(std::function<void(bool satisfied)> onUpdate);
  void cancel();

  // The verdict for an interface list: an address on an up, running, non-loopback interface.
  static bool isSatisfied(const std::vector<InterfaceAddress>& addresses);

 private:
  NetlinkPathMonitor(MainLoop& loop, NetworkInterfaces interfaces, int fd);
  void drain();
  void report();

  MainLoop& loop_;
  NetworkInterfaces interfaces_;
  int fd_;
  std::function<void(bool)> onUpdate_;
  MainLoop::Handle watch_;
  MainLoop::Handle settle_;
};

}  // namespace kiv
