/*
 * Checks which peers count as local, at three levels: host text, raw address bytes and endpoints
 * taken from socket addresses. Text goes through literal parsing and range tests, with ".local"
 * names as the one accepted kind of name, while an endpoint is judged by the address it holds.
 * Tailscale membership is a separate and narrower question than being private. One test needs the
 * loopback interface "lo" on the machine that runs it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "protocol/KivPeerAddress.h"

namespace kiv {
namespace {

struct HostCase {
  const char* host;
  bool allowed;
  const char* why;
};

// Range rows sit on both sides of each edge. A /12 fixes the top 4 bits of the second byte, so
// 172.16 to 172.31 is inside; a /10 fixes the top 2 bits, so 100.64 to 100.127 is inside. In the
// same way fe80::/10 ends at febf, which leaves fec0 out.
TEST(PeerAddress, AllowedHostsTable) {
  const HostCase cases[] = {
      {"10.1.2.3", true, "10/8"},
      {"127.0.0.1", true, "loopback"},
      {"169.254.9.9", true, "IPv4 link-local"},
      {"172.16.0.1", true, "172.16/12 low edge"},
      {"172.31.255.255", true, "172.16/12 high edge"},
      {"192.168.1.20", true, "192.168/16"},
      {"100.64.0.1", true, "Tailscale low edge"},
      {"100.127.255.255", true, "Tailscale high edge"},
      {"11.0.0.1", false, "public"},
      {"172.15.255.255", false, "below 172.16/12"},
      {"172.32.0.1", false, "above 172.16/12"},
      {"169.253.1.1", false, "beside link-local"},
      {"192.169.0.1", false, "beside 192.168/16"},
      {"100.63.255.255", false, "below Tailscale"},
      {"100.128.0.1", false, "above Tailscale"},
      {"0.0.0.0", false, "unspecified"},
      {"8.8.8.8", false, "public"},
      {"::1", true, "IPv6 loopback"},
      {"::ffff:192.168.1.5", true, "mapped private"},
      {"::ffff:100.64.1.1", true, "mapped Tailscale"},
      {"fc00::1", true, "unique local low"},
      {"fdff::1", true, "unique local high"},
      {"fe80::1", true, "link-local"},
      {"febf::1", true, "link-local high edge"},
      {"::", false, "unspecified"},
      {"::2", false, "not loopback"},
      {"::ffff:8.8.8.8", false, "mapped public"},
      {"fec0::1", false, "site-local"},
      {"2001:db8::1", false, "global"},
      {"ff02::1", false, "multicast"},
      {"fd00::1%lo", false, "zone on a non-link-local address"},
      {"fe80::1%", false, "empty zone"},
      {"fe80::1%lo%lo", false, "two percent signs"},
      {"fe80::1%a.b", false, "dot in zone"},
      {"fe80::1%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, "33-character zone"},
      {"fe80::1%nosuchif0", false, "zone the platform refuses"},
      {"studio.local", true, "name"},
      {"STUDIO.LOCAL", true, "capitals judged in lower case"},
      {"a.local", true, "one letter"},
      {"my-mac.sub.local", true, "hyphen and dots"},
      {".local", false, "suffix alone"},
      {"my mac.local", false, "space"},
      {"my_mac.local", false, "underscore"},
      {"studio.localhost", false, "other suffix"},
      {"studio.lan", false, "other suffix"},
      {"", false, "empty"},
      {"studio", false, "bare name"},
  };
  // The host and the reason are printed on failure, since the loop reports the same source
  // position for each row.
  for (const auto& c : cases) {
    EXPECT_EQ(isAllowedPeerHost(c.host), c.allowed) << c.host << " (" << c.why << ")";
  }
}

// A zone is resolved against the interfaces of the running machine, so the result depends on the
// host as well as on the text. The first assertion stops the test where "lo" is missing. The zone
// is kept as the text "lo", not as an index.
TEST(PeerAddress, ZoneOnLinkLocalNeedsAnInterfaceOfThisMachine) {
  // "lo" exists on every Linux machine; a numeric scope is accepted by the C library too.
  ASSERT_NE(if_nametoindex("lo"), 0u);
  auto literal = parseIPv6Literal("fe80::1%lo");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->zone, "lo");
  EXPECT_EQ(literal->address[0], 0xFE);
  EXPECT_TRUE(isAllowedPeerHost("fe80::1%lo"));
  // Without its zone fd00::1 would be an accepted unique local address, so it is the zone that
  // makes the parser refuse it.
  EXPECT_FALSE(parseIPv6Literal("fd00::1%lo").has_value());
  EXPECT_FALSE(parseIPv6Literal("fe80::1").value().zone.has_value());
}

TEST(PeerAddress, EmbeddedNulIsNeverAnAddress) {
  using namespace std::string_literals;
  EXPECT_FALSE(isAllowedPeerHost("10.0.0.1\0.8.8.8.8"s));
  EXPECT_FALSE(parseIPv4Literal("10.0.0.1\0"s).has_value());
  EXPECT_FALSE(parseIPv6Literal("::1\0"s).has_value());
  EXPECT_FALSE(isAllowedPeerHost("studio\0.local"s));
}

TEST(PeerAddress, TailscaleHosts) {
  EXPECT_TRUE(isTailscaleHost("100.100.1.1"));
  EXPECT_TRUE(isTailscaleHost("fd7a:115c:a1e0::1"));
  // a1e1 differs from a1e0 in bit 48, the last bit of the prefix, so this is the nearest address
  // block outside the range.
  EXPECT_FALSE(isTailscaleHost("fd7a:115c:a1e1::1"));
  EXPECT_FALSE(isTailscaleHost("fd7a:115c:a1e0::1%lo"));
  EXPECT_FALSE(isTailscaleHost("10.0.0.1"));
  EXPECT_FALSE(isTailscaleHost("studio.local"));
  EXPECT_FALSE(isTailscaleHost(""));
}

// The arrays start with 10, so a test that looked at the first byte without checking the length
// would accept them as 10/8.
TEST(PeerAddress, RangeTestsRefuseWrongByteCounts) {
  const std::uint8_t three[] = {10, 0, 0};
  const std::uint8_t five[] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(isPrivateIPv4(three));
  EXPECT_FALSE(isPrivateIPv4(five));
  EXPECT_FALSE(isTailscaleIPv4(five));
  EXPECT_FALSE(isPrivateIPv6(five));
}

TEST(PeerAddress, EndpointsByKind) {
  IPv6Bytes mappedTailscale{};
  mappedTailscale[10] = mappedTailscale[11] = 0xFF;
  mappedTailscale[12] = 100;
  mappedTailscale[13] = 64;
  mappedTailscale[15] = 1;

  EXPECT_FALSE(isPrivateEndpoint(std::nullopt));
  EXPECT_FALSE(isTailscaleEndpoint(std::nullopt));
  // A name is not a private endpoint even though isAllowedPeerHost accepts the same text, because
  // an endpoint needs an address to be judged by.
  EXPECT_FALSE(isPrivateEndpoint(KivEndpoint::name("studio.local", 51535)));
  EXPECT_FALSE(isPrivateEndpoint(KivEndpoint::other()));
  EXPECT_TRUE(isPrivateEndpoint(KivEndpoint::ipv4({192, 168, 0, 2}, 1)));
  EXPECT_FALSE(isPrivateEndpoint(KivEndpoint::ipv4({8, 8, 8, 8}, 1)));
  EXPECT_TRUE(isTailscaleEndpoint(KivEndpoint::ipv4({100, 100, 0, 2}, 1)));
  // A mapped IPv6 value is private but not Tailscale; the socket factory unmaps it.
  EXPECT_TRUE(isPrivateEndpoint(KivEndpoint::ipv6(mappedTailscale, 1)));
  EXPECT_FALSE(isTailscaleEndpoint(KivEndpoint::ipv6(mappedTailscale, 1)));
  IPv6Bytes tailscale6{0xFD, 0x7A, 0x11, 0x5C, 0xA1, 0xE0};
  tailscale6[15] = 1;
  // The last argument is the scope, and a scope of 7 does not change the answer here, unlike a
  // zone in host text.
  EXPECT_TRUE(isTailscaleEndpoint(KivEndpoint::ipv6(tailscale6, 1, 7)));
}

TEST(PeerAddress, SocketAddressOfDualStackPeerIsUnmapped) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The port goes in as network byte order and is expected back as the plain number 50000.
  in6.sin6_port = htons(50000);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:100.101.102.103", &in6.sin6_addr), 1);
  auto endpoint = KivEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(*endpoint, KivEndpoint::ipv4({100, 101, 102, 103}, 50000));
  EXPECT_TRUE(isTailscaleEndpoint(endpoint));
  EXPECT_TRUE(isPrivateEndpoint(endpoint));

  // The same structure is used again, so family and port stay as set above and just the address
  // and scope change. This address is not a mapped one, so it must stay IPv6 and keep scope 3.
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::5", &in6.sin6_addr), 1);
  in6.sin6_scope_id = 3;
  endpoint = KivEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(endpoint.has_value());
  IPv6Bytes linkLocal{0xFE, 0x80};
  linkLocal[15] = 5;
  EXPECT_EQ(*endpoint, KivEndpoint::ipv6(linkLocal, 50000, 3));
  EXPECT_TRUE(isPrivateEndpoint(endpoint));

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(1);
  ASSERT_EQ(inet_pton(AF_INET, "8.8.4.4", &in.sin_addr), 1);
  endpoint = KivEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&in), sizeof in);
  EXPECT_EQ(endpoint, KivEndpoint::ipv4({8, 8, 4, 4}, 1));
  EXPECT_FALSE(isPrivateEndpoint(endpoint));

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A family without an IP address still gives an endpoint, of the kind other, which differs from
  // having none.
  EXPECT_EQ(KivEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&un), sizeof un),
            KivEndpoint::other());
  // Short lengths and a null pointer give no endpoint rather than reading past the buffer.
  EXPECT_FALSE(KivEndpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&in6), 8).has_value());
  EXPECT_FALSE(KivEndpoint::fromSocketAddress(nullptr, 0).has_value());
}

}  // namespace
}  // namespace kiv
