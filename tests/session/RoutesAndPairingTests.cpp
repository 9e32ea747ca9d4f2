/*
 * Checks how a computer's local addresses become the routes and the pairing link offered to a
 * phone. The route tests feed mixed address lists to connectionRoutes; the pairing tests pick an
 * address, turn it with a port and a 32-byte secret into a pairing record, then draw the record's
 * link as a QR code and read it back. The helpers address and secret supply repeatable input.
 */
#include <gtest/gtest.h>
#include "QrDecode.h"
#include "protocol/KivPairingLink.h"
#include "session/ConnectionRoutes.h"
#include "session/PairingPresentation.h"

namespace kiv {
namespace {

LocalAddress address(std::string interface, std::string host, bool tailscale = false) {
  return {std::move(interface), std::move(host), tailscale};
}

TEST(ConnectionRoutes, RankOrderDuplicatesAndLimits) {
  const std::vector<LocalAddress> mixed = {
      address("eth0", "192.168.1.20"),
      address("local", "desk.local"),
      address("tailscale0", "100.101.102.103", true),
      address("wlan0", "192.168.1.20"),
      address("eth1", "8.8.8.8"),                         // public: not a peer address
      address("eth2", std::string(250, 'a') + ".local"),  // 256 bytes
  };
  EXPECT_EQ(connectionRoutes(mixed, 51535),
            (std::vector<KivConnectionRoute>{
                {"100.101.102.103", 51535}, {"desk.local", 51535}, {"192.168.1.20", 51535}}));
  EXPECT_TRUE(connectionRoutes(mixed, std::nullopt).empty());
  EXPECT_TRUE(connectionRoutes(mixed, 0).empty());

  std::vector<LocalAddress> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(address("eth0", "10.0.0." + std::to_string(i)));
  twelve.push_back(address("tailscale0", "100.64.0.1", true));
  auto routes = connectionRoutes(twelve, 1);
  ASSERT_EQ(routes.size(), kMaxConnectionRoutes);
  EXPECT_EQ(routes[0].host, "100.64.0.1");
  // The Tailscale address was added last but takes slot 0, so each LAN address sits one place
  // further on and slot 7 holds 10.0.0.7.
  EXPECT_EQ(routes[7].host, "10.0.0.7");
}

std::vector<std::uint8_t> secret() {
  std::vector<std::uint8_t> bytes(32);
  // The cast wraps at 256, giving 248, 29, 66 and so on. The first six bits of 248 are 62, which
  // standard Base64 writes as a plus sign, so the token check below has something to catch.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xF8 + i * 37);
  return bytes;
}

TEST(PairingPresentation, AddressForEachRoute) {
  const std::vector<LocalAddress> addresses = {address("eth0", "192.168.1.20"),
                                               address("tailscale0", "100.64.0.1", true),
                                               address("wlan0", "10.0.0.5")};
  EXPECT_EQ(pairingAddress(PairingRoute::localNetwork, addresses, "wlan0:10.0.0.5"), addresses[2]);
  EXPECT_FALSE(pairingAddress(PairingRoute::localNetwork, addresses, ""));
  EXPECT_FALSE(pairingAddress(PairingRoute::localNetwork, addresses, "eth9:10.0.0.9"));
  EXPECT_FALSE(pairingAddress(PairingRoute::localNetwork, addresses, "tailscale0:100.64.0.1"));
  EXPECT_EQ(pairingAddress(PairingRoute::tailscale, addresses, ""), addresses[1]);
  // pairingAddresses has dropped the Tailscale entry, so the tailscale route has nothing to pick
  // from its result.
  EXPECT_FALSE(pairingAddress(PairingRoute::tailscale, pairingAddresses(addresses), ""));
  EXPECT_EQ(pairingAddresses(addresses).size(), 2u);
}

TEST(PairingPresentation, RecordAndToken) {
  auto info = pairingInfoFor(address("eth0", " 192.168.1.20\n"), 51535, secret());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "192.168.1.20");
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(info->token.size(), 43u);
  EXPECT_EQ(info->token.find_first_of("+/="), std::string::npos) << info->token;
  EXPECT_FALSE(pairingInfoFor(address("eth0", "8.8.8.8"), 51535, secret()));   // public host
  EXPECT_FALSE(pairingInfoFor(address("eth0", "192.168.1.20"), 0, secret()));  // no port
  EXPECT_FALSE(pairingInfoFor(address("eth0", "192.168.1.20"), 1, std::vector<std::uint8_t>(31)));
}

TEST(PairingPresentation, QrCodeDecodesToTheLink) {
  auto info = pairingInfoFor(address("tailscale0", "100.64.0.1", true), 51535, secret());
  ASSERT_TRUE(info);
  const std::string link = info->pairingURL();
  auto bitmap = qrBitmap(link);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->size % kQrPixelsPerModule, 0);
  // The quiet zone is light all round.
  for (int i = 0; i < bitmap->size; ++i) {
    EXPECT_EQ(bitmap->pixels[static_cast<std::size_t>(i)], 255);
  }
  auto decoded = test::decodeQr(*bitmap);
  ASSERT_TRUE(decoded) << "zbar found no code";
  EXPECT_EQ(*decoded, link);
  const std::string prefix = "zuvazuzed://pair?payload=";
  ASSERT_TRUE(decoded->starts_with(prefix));
  auto json = decodeBase64URL(decoded->substr(prefix.size()));
  ASSERT_TRUE(json);
  EXPECT_EQ(decodePairingInfoJSON(std::string(json->begin(), json->end())), *info);
}

}  // namespace
}  // namespace kiv
