#pragma once

// An in-memory credential store for tests. Like the real store it answers from the
// loop (completions are posted, never run inside the call), keeps matching items
// oldest first, and can be told to fail the next call of a kind with a given code
// and message.
//
// An add checks for an existing item when it is called but stores the item only
// when it answers, as the Secret Service does in two steps: two adds in flight at
// once both succeed and leave two items, the race between two processes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/SecretItemPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class SimulatedSecretItems {
 public:
  struct Item {
    std::string id;
    SecretItemKey key;
    std::vector<std::uint8_t> data;
  };
  struct State {
    std::vector<Item> items;  // oldest first
    // When set, the next call of that kind answers this status (and changes nothing).
    std::optional<SecretStatus> failFind, failAdd, failRemove, failRemoveItem;
    int finds = 0, adds = 0, removes = 0, itemRemovals = 0;
    std::uint64_t nextId = 1;
  };

  // `loop` must outlive every copy of the port.
  explicit SimulatedSecretItems(MainLoop& loop);

  // The port; it shares this simulation's state and may outlive it.
  SecretItemPort port() const;

  State& state() { return *state_; }
  // The data of the first (oldest) matching item.
  std::optional<std::vector<std::uint8_t>> item(const SecretItemKey& key) const;
  // How many items match.
  std::size_t count(const SecretItemKey& key) const;
  // Replaces every matching item by one holding `data`.
  void setItem(const SecretItemKey& key, std::vector<std::uint8_t> data);
  // Adds one more matching item, newest.
  void appendItem(const SecretItemKey& key, std::vector<std::uint8_t> data);

 private:
  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv
