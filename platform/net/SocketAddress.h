#pragma once

// A socket address (IPv4 or IPv6) as the kernel gives it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  static SocketAddress from(const sockaddr* address, socklen_t length);
  // Numeric text and port ("127.0.0.1", "::1"); nothing when the text is not a
  // numeric IPv4 or IPv6 address. Names are never resolved.
  static std::optional<SocketAddress> numeric(const std::string& host, std::uint16_t port);

  std::uint16_t port() const;
  // Numeric host text ("192.168.1.5", "fe80::1").
  std::string hostText() const;
};

}  // namespace kiv
