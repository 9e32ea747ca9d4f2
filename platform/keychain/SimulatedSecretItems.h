#pragma once

// An in-memory credential store for tests. It records what was added and removed,
// and can be told to fail the next call of a kind with a given code and message.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/keychain/SecretItemPort.h"

namespace kiv {

class SimulatedSecretItems {
 public:
  struct State {
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items;
    // When set, the next call of that kind answers this status (and changes nothing).
    std::optional<SecretStatus> failFind, failAdd, failRemove;
    int finds = 0, adds = 0, removes = 0;
  };

  SimulatedSecretItems();

  // The port; it shares this simulation's state and may outlive it.
  SecretItemPort port() const;

  State& state() { return *state_; }
  std::optional<std::vector<std::uint8_t>> item(const SecretItemKey& key) const;
  void setItem(const SecretItemKey& key, std::vector<std::uint8_t> data);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
