// Host texts of any shape through the address rules. A literal that parses must print and
// parse back to the same address, and a zone is only ever accepted on a link-local address.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/KivPeerAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::isAllowedPeerHost(text);
  (void)kiv::isTailscaleHost(text);
  if (auto literal = kiv::parseIPv6Literal(text)) {
    const auto& a = literal->address;
    if (literal->zone) {
      const bool linkLocal = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
      if (!linkLocal || literal->zone->empty() || literal->zone->size() > 32) {
        std::abort();
      }
    }
    char printed[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, a.data(), printed, sizeof printed) == nullptr) {
      std::abort();
    }
    auto again = kiv::parseIPv6Literal(printed);
    if (!again || again->address != a || again->zone) {
      std::abort();
    }
    if (kiv::isAllowedPeerHost(text) != kiv::isPrivateIPv6(a)) {
      std::abort();
    }
  }
  return 0;
}
