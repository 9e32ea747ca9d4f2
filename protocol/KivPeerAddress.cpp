/*
 * Decides from raw address bytes or host text whether a peer is private or on Tailscale. Text is
 * parsed to bytes first, and socket addresses are turned into a KivEndpoint by fromSocketAddress;
 * both then end in the same four range tests, so a range is changed there. Only isAllowedPeerHost
 * can accept a name, judging it by its spelling. isLinkLocal and isPrivateIPv6 each hold the
 * fe80::/10 test and have to stay in step.
 */
#include "protocol/KivPeerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kiv {
namespace {

constexpr std::size_t kMaxZoneLength = 32;
constexpr std::string_view kLocalSuffix = ".local";

bool isZoneCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Takes lower case only, so isAllowedPeerHost has to lower the name first.
bool isLocalNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isLinkLocal(const IPv6Bytes& a) {
  // The /10 prefix covers all of byte 0 and the top two bits of byte 1, binary 10, hence 0x80 to
  // 0xBF.
  return a[0] == 0xFE && a[1] >= 0x80 && a[1] <= 0xBF;
}

// inet_pton reads a C string: a text with an embedded NUL must not be cut short there.
std::optional<std::string> cString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<IPv6Bytes> parseIPv6Plain(std::string_view text) {
  auto s = cString(text);
  if (!s) {
    return std::nullopt;
  }
  IPv6Bytes out{};
  // inet_pton returns 1 only on success; 0 means malformed text and -1 an unsupported family.
  if (inet_pton(AF_INET6, s->c_str(), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The C library's own reading of a scoped IPv6 literal ("fe80::1%eth0"): numeric only, no
// lookup of any name; the zone must name an interface of this machine or be a number.
bool platformAcceptsScopedIPv6(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &raw) != 0) {
    return false;
  }
  // Takes ownership only after success; freeaddrinfo then releases the whole list on return.
  AddrInfoList list(raw);
  return list != nullptr;
}

}  // namespace

bool isPrivateIPv4(std::span<const std::uint8_t> b) {
  if (b.size() != 4) {
    return false;
  }
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 0x10) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] & 0xC0) == 0x40);
}

bool isTailscaleIPv4(std::span<const std::uint8_t> b) {
  return b.size() == 4 && b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

bool isPrivateIPv6(std::span<const std::uint8_t> b) {
  if (b.size() != 16) {
    return false;
  }
  const bool firstTenZero = std::all_of(b.begin(), b.begin() + 10, [](auto v) { return v == 0; });
  if (firstTenZero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 &&
      b[15] == 1) {
    return true;  // ::1
  }
  // A mapped address gets its verdict from the IPv4 rules alone: last bytes 10, 1, 2, 3 are
  // private, 8, 8, 8, 8 are not.
  if (firstTenZero && b[10] == 0xFF && b[11] == 0xFF) {
    return isPrivateIPv4(b.subspan(12, 4));  // ::ffff:a.b.c.d
  }
  // Clearing the lowest bit lets both FC and FD match. The Tailscale prefix starts with FD, so it
  // is included.
  if ((b[0] & 0xFE) == 0xFC) {
    return true;  // fc00::/7
  }
  return b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF;  // fe80::/10
}

bool isTailscaleIPv6(std::span<const std::uint8_t> b) {
  return b.size() == 16 && b[0] == 0xFD && b[1] == 0x7A && b[2] == 0x11 && b[3] == 0x5C &&
         b[4] == 0xA1 && b[5] == 0xE0;
}

std::optional<IPv4Bytes> parseIPv4Literal(std::string_view text) {
  auto s = cString(text);
  if (!s) {
    return std::nullopt;
  }
  IPv4Bytes out{};
  if (inet_pton(AF_INET, s->c_str(), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<KivIPv6Literal> parseIPv6Literal(std::string_view text) {
  const auto first = text.find('%');
  if (first == std::string_view::npos) {
    auto address = parseIPv6Plain(text);
    if (!address) {
      return std::nullopt;
    }
    return KivIPv6Literal{*address, std::nullopt};
  }
  const std::string_view zone = text.substr(first + 1);
  if (zone.find('%') != std::string_view::npos) {
    return std::nullopt;  // more than two parts
  }
  auto address = parseIPv6Plain(text.substr(0, first));
  if (!address || !isLinkLocal(*address)) {
    return std::nullopt;
  }
  if (zone.empty() || zone.size() > kMaxZoneLength ||
      !std::all_of(zone.begin(), zone.end(), isZoneCharacter)) {
    return std::nullopt;
  }
  // The zone's character set excludes NUL, so the whole text is a proper C string here.
  if (!platformAcceptsScopedIPv6(std::string(text))) {
    return std::nullopt;
  }
  // The zone is kept as text; the scope number the C library found is not returned.
  return KivIPv6Literal{*address, std::string(zone)};
}

bool isAllowedPeerHost(std::string_view host) {
  // A literal is settled by its range and never tried as a name, so a public address ends in false
  // here.
  if (auto v4 = parseIPv4Literal(host)) {
    return isPrivateIPv4(*v4);
  }
  if (auto v6 = parseIPv6Literal(host)) {
    return isPrivateIPv6(v6->address);
  }
  // ".local" by itself is refused: at least one character must come before the suffix.
  if (host.size() <= kLocalSuffix.size()) {
    return false;
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // "Mac.local" passes as "mac.local"; "my mac.local" fails on the space and "mac.local." on its
  // final dot, which breaks the suffix.
  return lower.ends_with(kLocalSuffix) &&
         std::all_of(lower.begin(), lower.end(), isLocalNameCharacter);
}

bool isTailscaleHost(std::string_view host) {
  if (auto v4 = parseIPv4Literal(host)) {
    return isTailscaleIPv4(*v4);
  }
  if (host.find('%') != std::string_view::npos) {
    return false;
  }
  if (auto v6 = parseIPv6Plain(host)) {
    // Only the prefix is compared, so an IPv4-mapped text is not Tailscale even when the IPv4
    // address in it is.
    return isTailscaleIPv6(*v6);
  }
  return false;
}

KivEndpoint KivEndpoint::ipv4(IPv4Bytes address, std::uint16_t port) {
  return KivEndpoint{HostPort{address, port}};
}

KivEndpoint KivEndpoint::ipv6(IPv6Bytes address, std::uint16_t port, std::uint32_t scopeID) {
  return KivEndpoint{HostPort{IPv6Host{address, scopeID}, port}};
}

KivEndpoint KivEndpoint::name(std::string host, std::uint16_t port) {
  return KivEndpoint{HostPort{Name{std::move(host)}, port}};
}

KivEndpoint KivEndpoint::other() {
  return KivEndpoint{Other{}};
}

std::optional<KivEndpoint> KivEndpoint::fromSocketAddress(const sockaddr* address,
                                                          std::size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) {
    return std::nullopt;
  }
  sa_family_t family = 0;
  // offsetof is needed because some systems, macOS among them, put a length byte before the
  // family. Copying avoids reading through a pointer that may be misaligned.
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  if (family == AF_INET) {
    if (length < sizeof(sockaddr_in)) {
      return std::nullopt;
    }
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    IPv4Bytes bytes{};
    // The address bytes are already in network order, as the range tests expect; only the port is
    // converted, so bytes 0x1F 0x90 become 8080.
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return ipv4(bytes, ntohs(in.sin_port));
  }
  if (family == AF_INET6) {
    if (length < sizeof(sockaddr_in6)) {
      return std::nullopt;
    }
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    IPv6Bytes bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    const bool mapped =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](auto v) { return v == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    if (mapped) {
      return ipv4(IPv4Bytes{bytes[12], bytes[13], bytes[14], bytes[15]}, ntohs(in6.sin6_port));
    }
    return ipv6(bytes, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return other();
}

namespace {

template <typename V4, typename V6>
bool judgeEndpoint(const std::optional<KivEndpoint>& endpoint, V4 onV4, V6 onV6) {
  if (!endpoint) {
    return false;
  }
  const auto* hostPort = std::get_if<KivEndpoint::HostPort>(&endpoint->value);
  if (hostPort == nullptr) {
    return false;
  }
  if (const auto* v4 = std::get_if<IPv4Bytes>(&hostPort->host)) {
    return onV4(*v4);
  }
  if (const auto* v6 = std::get_if<KivEndpoint::IPv6Host>(&hostPort->host)) {
    return onV6(v6->address);
  }
  return false;
}

}  // namespace

bool isPrivateEndpoint(const std::optional<KivEndpoint>& endpoint) {
  // isPrivateIPv6 looks inside an IPv4-mapped address, so an endpoint still holding one can be
  // private here although isTailscaleEndpoint would say no.
  return judgeEndpoint(
      endpoint, [](const IPv4Bytes& a) { return isPrivateIPv4(a); },
      [](const IPv6Bytes& a) { return isPrivateIPv6(a); });
}

bool isTailscaleEndpoint(const std::optional<KivEndpoint>& endpoint) {
  return judgeEndpoint(
      endpoint, [](const IPv4Bytes& a) { return isTailscaleIPv4(a); },
      [](const IPv6Bytes& a) { return isTailscaleIPv6(a); });
}

}  // namespace kiv
