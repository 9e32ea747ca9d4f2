#pragma once

// Which peer addresses the companion talks to: private local-network addresses and
// Tailscale addresses only. Host texts are parsed with the C library's numeric parsers
// (inet_pton, and getaddrinfo with AI_NUMERICHOST for a scoped IPv6 literal); names are
// never resolved. Pure functions, safe from any thread; malformed input is never an error,
// it simply yields false or nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct sockaddr;

namespace kiv {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// Range tests on raw address bytes in network order. Any byte count other than 4 (IPv4) or
// 16 (IPv6) is never private and never Tailscale.
bool isPrivateIPv4(std::span<const std::uint8_t> bytes);
bool isPrivateIPv6(std::span<const std::uint8_t> bytes);
bool isTailscaleIPv4(std::span<const std::uint8_t> bytes);
// fd7a:115c:a1e0::/48.
bool isTailscaleIPv6(std::span<const std::uint8_t> bytes);

// Dotted-decimal IPv4 text through inet_pton; a text holding a NUL byte is refused.
std::optional<IPv4Bytes> parseIPv4Literal(std::string_view text);

struct KivIPv6Literal {
  IPv6Bytes address{};
  std::optional<std::string> zone;  // present only on a link-local address
};

// Standard IPv6 text with an optional "%zone". A zone is accepted only on a link-local
// (fe80::/10) address, must be 1 to 32 characters of [A-Za-z0-9_-], and the C library must
// accept the whole scoped text (an interface of this machine or a numeric scope).
std::optional<KivIPv6Literal> parseIPv6Literal(std::string_view text);

// May the companion talk to, or advertise, this host: a private or Tailscale IPv4 or IPv6
// literal, or a name ending in ".local" (judged in lower case).
bool isAllowedPeerHost(std::string_view host);

// Is this host text a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48, never scoped).
bool isTailscaleHost(std::string_view host);

// The remote end of a connection. A host-and-port endpoint holds an IPv4 address, an IPv6
// address (with its interface scope, which plays no part in the rules) or a name.
struct KivEndpoint {
  struct IPv6Host {
    IPv6Bytes address{};
    std::uint32_t scopeID = 0;
    bool operator==(const IPv6Host&) const = default;
  };
  struct Name {
    std::string text;
    bool operator==(const Name&) const = default;
  };
  struct HostPort {
    std::variant<IPv4Bytes, IPv6Host, Name> host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
  };
  // Any endpoint that is not a host and port (for instance a Unix socket).
  struct Other {
    bool operator==(const Other&) const = default;
  };

  std::variant<HostPort, Other> value;

  static KivEndpoint ipv4(IPv4Bytes address, std::uint16_t port);
  static KivEndpoint ipv6(IPv6Bytes address, std::uint16_t port, std::uint32_t scopeID = 0);
  static KivEndpoint name(std::string host, std::uint16_t port);
  static KivEndpoint other();

  // Builds the endpoint of a socket address as getpeername or accept reports it. An
  // IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack socket reports IPv4 peers)
  // becomes the IPv4 address it carries, so a Tailscale IPv4 peer is judged as one. A null
  // pointer, a short length or an unknown family gives no endpoint; a family other than
  // IPv4 and IPv6 gives `Other`.
  static std::optional<KivEndpoint> fromSocketAddress(const sockaddr* address, std::size_t length);

  bool operator==(const KivEndpoint&) const = default;
};

// Is the remote end private (or Tailscale). Absent, non host-and-port and named endpoints
// are not; the port and any scope are not looked at.
bool isPrivateEndpoint(const std::optional<KivEndpoint>& endpoint);

// Is the remote end a Tailscale address. An IPv4-mapped IPv6 endpoint is not (build the
// endpoint with fromSocketAddress to have it unmapped first).
bool isTailscaleEndpoint(const std::optional<KivEndpoint>& endpoint);

}  // namespace kiv
