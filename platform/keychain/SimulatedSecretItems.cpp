#include "platform/keychain/SimulatedSecretItems.h"

namespace kiv {

SimulatedSecretItems::SimulatedSecretItems() : state_(std::make_shared<State>()) {}

SecretItemPort SimulatedSecretItems::port() const {
  SecretItemPort port;
  port.find = [state = state_](const SecretItemKey& key) -> SecretLookup {
    ++state->finds;
    if (auto failure = std::exchange(state->failFind, std::nullopt)) return {*failure, {}};
    auto it = state->items.find({key.service, key.account});
    if (it == state->items.end()) return {SecretStatus::missing(), {}};
    return {SecretStatus::success(), it->second};
  };
  port.add = [state = state_](const SecretItemKey& key, std::span<const std::uint8_t> data) {
    ++state->adds;
    if (auto failure = std::exchange(state->failAdd, std::nullopt)) return *failure;
    auto [it, inserted] = state->items.try_emplace({key.service, key.account});
    if (!inserted) return SecretStatus::failure(4, "An item with these attributes already exists.");
    it->second.assign(data.begin(), data.end());
    return SecretStatus::success();
  };
  port.remove = [state = state_](const SecretItemKey& key) {
    ++state->removes;
    if (auto failure = std::exchange(state->failRemove, std::nullopt)) return *failure;
    return state->items.erase({key.service, key.account}) ? SecretStatus::success()
                                                          : SecretStatus::missing();
  };
  return port;
}

std::optional<std::vector<std::uint8_t>> SimulatedSecretItems::item(
    const SecretItemKey& key) const {
  auto it = state_->items.find({key.service, key.account});
  if (it == state_->items.end()) return std::nullopt;
  return it->second;
}

void SimulatedSecretItems::setItem(const SecretItemKey& key, std::vector<std::uint8_t> data) {
  state_->items[{key.service, key.account}] = std::move(data);
}

}  // namespace kiv
