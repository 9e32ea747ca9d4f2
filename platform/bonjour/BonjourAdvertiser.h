#pragma once

// Advertising a service on the local network by multicast DNS (Bonjour). One port,
// filled by the Avahi backend or by the simulation.
//
// Thread: the loop thread. Events never arrive inside the call that caused them.
// A failed advertisement is only reported: it never stops what is advertised.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kiv {

struct BonjourService {
  std::string type;  // for instance "_kiv._tcp"
  std::string name;  // the instance name users see
  std::uint16_t port = 0;
  // Announce on this interface only (its index); every interface when absent.
  std::optional<int> interfaceIndex;
  bool operator==(const BonjourService&) const = default;
};

struct BonjourEvent {
  enum class Kind {
    registered,   // the service is announced under `name`
    renamed,      // the name was taken; the service now goes by `name`
    unavailable,  // no multicast DNS daemon answers yet; it is published once one does
    failed,       // the advertisement failed for `message`; nothing is announced
  };
  Kind kind = Kind::registered;
  std::string name;
  std::string message;
  bool operator==(const BonjourEvent&) const = default;
};

struct BonjourAdvertiser {
  // Announces `service`, replacing any earlier one; `onEvent` hears about this
  // announcement until the next publish or withdraw.
  std::function<void(const BonjourService& service, std::function<void(BonjourEvent)> onEvent)>
      publish;
  // Stops announcing. Safe when nothing is published.
  std::function<void()> withdraw;
};

}  // namespace kiv
