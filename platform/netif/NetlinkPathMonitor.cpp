/*
 * Turns activity on a routing socket into verdicts about the network. The watch calls drain, which
 * empties the socket and arms a timer; the timer calls report, which reads the interface list anew
 * and hands the result to the handler. The messages are not parsed, they merely signal that
 * something changed. Both loop callbacks hold a bare this, so the destructor cancels them before
 * it closes the descriptor.
 */
#include "platform/netif/NetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

std::variant<std::unique_ptr<NetlinkPathMonitor>, std::string> NetlinkPathMonitor::open(
    MainLoop& loop, NetworkInterfaces interfaces) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::string("rtnetlink socket: ") + std::strerror(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string message = std::string("rtnetlink bind: ") + std::strerror(errno);
    ::close(fd);
    return message;
  }
  return std::unique_ptr<NetlinkPathMonitor>(
      new NetlinkPathMonitor(loop, std::move(interfaces), fd));
}

NetlinkPathMonitor::NetlinkPathMonitor(MainLoop& loop, NetworkInterfaces interfaces, int fd)
    : loop_(loop), interfaces_(std::move(interfaces)), fd_(fd) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  cancel();
  ::close(fd_);
}

void NetlinkPathMonitor::start(std::function<void(bool)> onUpdate) {
  cancel();  // a second start replaces the first
  onUpdate_ = std::move(onUpdate);
  watch_ = loop_.watch(fd_, EPOLLIN, [this](std::uint32_t) { drain(); });
  // Until this first report has run, drain finds the timer active and adds no second one.
  settle_ = loop_.after(0, [this] { report(); });
}

void NetlinkPathMonitor::cancel() {
  watch_.cancel();
  settle_.cancel();
  onUpdate_ = nullptr;
}

// The socket is non-blocking, so recv returns -1 once the queue is empty and the loop ends. A
// message longer than the buffer is cut, which does no harm as its content is unused.
void NetlinkPathMonitor::drain() {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    // EAGAIN: drained. ENOBUFS: the kernel dropped messages; a fresh look covers them.
    break;
  }
  // A timer already active is not pushed back: changes at 0, 0.1 and 0.2 s give one report 0.25 s
  // after the first.
  if (!settle_.active()) settle_ = loop_.after(kSettleSeconds, [this] { report(); });
}

// An interface list that cannot be read counts as empty, so the verdict is then false. The handler
// is copied before the call, so its callable outlives a cancel made from inside it.
void NetlinkPathMonitor::report() {
  std::vector<InterfaceAddress> addresses;
  if (interfaces_.addresses) addresses = interfaces_.addresses().value_or(addresses);
  // Last: the handler may destroy this monitor.
  if (auto handler = onUpdate_) handler(isSatisfied(addresses));
}

bool NetlinkPathMonitor::isSatisfied(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& address : addresses) {
    // The scope of an address plays no part: a link-local IPv6 address alone is enough.
    if (address.up && address.running && !address.loopback &&
        (address.family == InterfaceAddress::Family::ipv4 ||
         address.family == InterfaceAddress::Family::ipv6) &&
        address.numericHost) {
      return true;
    }
  }
  return false;
}

}  // namespace kiv
