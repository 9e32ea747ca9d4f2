/*
 * Ranks the addresses, then takes acceptable, distinct hosts in that order until the route list is
 * full.
 */
#include "session/ConnectionRoutes.h"

#include <algorithm>

#include "protocol/KivPeerAddress.h"

namespace kiv {

int routeRank(const LocalAddress& address) {
  if (address.isTailscale) return 0;
  return address.host.ends_with(".local") ? 1 : 2;
}

std::vector<KivConnectionRoute> connectionRoutes(const std::vector<LocalAddress>& addresses,
                                                 std::optional<std::uint16_t> port) {
  std::vector<KivConnectionRoute> routes;
  if (!port || *port == 0) return routes;
  std::vector<const LocalAddress*> sorted;
  for (const auto& address : addresses) sorted.push_back(&address);
  // The stable sort keeps list order within a rank: ranks 2, 0, 2, 1 become 0, 1, then the two 2s
  // as they stood.
  std::stable_sort(sorted.begin(), sorted.end(), [](const LocalAddress* a, const LocalAddress* b) {
    return routeRank(*a) < routeRank(*b);
  });
  for (const LocalAddress* address : sorted) {
    // Counts accepted routes only, so a repeated or refused host uses up no place.
    if (routes.size() == kMaxConnectionRoutes) break;
    const KivConnectionRoute route{address->host, *port};
    if (std::find(routes.begin(), routes.end(), route) != routes.end()) continue;
    if (address->host.size() > 255 || !isAllowedPeerHost(address->host)) continue;
    routes.push_back(route);
  }
  return routes;
}

}  // namespace kiv
