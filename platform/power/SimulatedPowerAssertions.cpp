#include "platform/power/SimulatedPowerAssertions.h"

namespace kiv {

SimulatedPowerAssertions::SimulatedPowerAssertions() : state_(std::make_shared<State>()) {}

PowerAssertionPort SimulatedPowerAssertions::port() const {
  PowerAssertionPort port;
  port.create = [state = state_](const std::string& type,
                                 const std::string& reason) -> std::optional<std::uint32_t> {
    ++state->creations;
    if (state->refuseNext > 0) {
      --state->refuseNext;
      return std::nullopt;
    }
    const std::uint32_t id = ++state->lastID;
    state->held[id] = {type, reason};
    return id;
  };
  port.release = [state = state_](std::uint32_t id) {
    ++state->releases;
    if (state->held.erase(id) == 0) state->strayReleases.push_back(id);
  };
  return port;
}

}  // namespace kiv
