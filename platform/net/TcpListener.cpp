#include "platform/net/TcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kiv {
namespace {

// A connection that died in the queue, or a network error that Linux passes on
// from the new socket: skip it and accept the next one.
bool isTransientAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // refused by a firewall rule
      return true;
    default:
      return false;
  }
}

bool isExhaustionError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

TcpListener::TcpListener(MainLoop& loop, Options options) : loop_(loop), options_(options) {}

TcpListener::~TcpListener() {
  *alive_ = false;
  closeSocket();
}

void TcpListener::closeSocket() {
  resume_.cancel();
  watch_.cancel();
  socket_.reset();
  port_.reset();
}

void TcpListener::report(TcpListenerState state) {
  loop_.post([this, alive = std::weak_ptr<bool>(alive_), state = std::move(state)] {
    auto token = alive.lock();
    if (!token || !*token) return;
    // A copy: the callback may destroy the listener that holds it.
    if (auto callback = onState) callback(state);
  });
}

void TcpListener::fail(int errnum) {
  if (ended_) return;
  ended_ = true;
  closeSocket();
  report({TcpListenerState::Kind::failed, NetError::posix(errnum)});
}

std::optional<NetError> TcpListener::start() {
  if (started_) return std::nullopt;
  started_ = true;
  // A set-up error ends the listener and is the caller's to report.
  auto fail = [this](int errnum) -> std::optional<NetError> {
    ended_ = true;
    closeSocket();
    return NetError::posix(errnum);
  };

  int fd = -1;
  if (options_.scope == Scope::any) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      socket_.reset(fd);
      int off = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail(errno);
    } else if (errno != EAFNOSUPPORT) {
      return fail(errno);
    }
  }
  bool ipv6 = socket_.valid();
  if (!ipv6) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    socket_.reset(fd);
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(errno);

  int bound;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(options_.port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr =
        htonl(options_.scope == Scope::loopback ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(options_.port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return fail(errno);
  if (::listen(fd, options_.backlog) != 0) return fail(errno);

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return fail(errno);
  port_ = SocketAddress::from(reinterpret_cast<const sockaddr*>(&local), length).port();

  watch_ = loop_.watch(fd, EPOLLIN, [this](std::uint32_t) { acceptReady(); });
  report({TcpListenerState::Kind::ready, std::nullopt});
  return std::nullopt;
}

void TcpListener::acceptReady() {
  std::weak_ptr<bool> alive = alive_;
  // The watch is level-triggered: what is left after a batch is reported again
  // in the next round, after the loop's timers and posted work had their turn.
  for (std::size_t tries = 0; tries < options_.acceptBatch && socket_.valid(); ++tries) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || isTransientAcceptError(error)) continue;
      if (isExhaustionError(error)) {
        // Out of descriptors or memory: pause instead of spinning on a ready
        // socket, and try again shortly.
        watch_.setEvents(0);
        resume_ = loop_.after(0.5, [this] {
          if (watch_) watch_.setEvents(EPOLLIN);
        });
        return;
      }
      return fail(error);
    }
    UniqueFd accepted(fd);
    auto address = SocketAddress::from(reinterpret_cast<const sockaddr*>(&peer), length);
    if (auto callback = onConnection) callback(std::move(accepted), address);
    auto token = alive.lock();
    if (!token || !*token) return;  // the callback destroyed the listener
  }
}

void TcpListener::cancel() {
  if (ended_) return;
  ended_ = true;
  closeSocket();
  if (started_) report({TcpListenerState::Kind::cancelled, std::nullopt});
}

std::optional<std::uint16_t> TcpListener::port() const {
  return port_;
}

}  // namespace kiv
