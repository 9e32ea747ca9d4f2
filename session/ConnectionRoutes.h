#pragma once

// The addresses and port by which the phone can reach this computer again, as
// sent in every host status: Tailscale addresses first, then ".local" names, then
// the rest, each group in list order; at most 8, each acceptable on the wire
// (a host under 256 bytes that the peer-address rule allows, a non-zero port,
// no repeated host).
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/KivHostStatusRecords.h"
#include "transport/LocalAddress.h"

namespace kiv {

inline constexpr std::size_t kMaxConnectionRoutes = 8;

// 0 for a Tailscale address, 1 for a name ending in ".local", 2 otherwise.
int routeRank(const LocalAddress& address);

// Empty while no listener is ready (`port` absent).
std::vector<KivConnectionRoute> connectionRoutes(const std::vector<LocalAddress>& addresses,
                                                 std::optional<std::uint16_t> port);

}  // namespace kiv
