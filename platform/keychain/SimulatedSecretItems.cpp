/*
 * Keeps secret items in memory behind a SecretItemPort and delivers every answer through the loop,
 * never inside the call. The port's functions share one State with the object that made them, so
 * its owner can count calls, plant items or set a failure while the port is in use. Each operation
 * counts itself, then uses up a pending failure if there is one, and only otherwise looks at the
 * items.
 */
#include "platform/keychain/SimulatedSecretItems.h"

#include <algorithm>
#include <utility>

namespace kiv {
namespace {

template <typename T>
void answer(MainLoop& loop, SecretItemPort::Completion<T> done, T result) {
  // The result is settled during the call and only its delivery waits, so later changes to the
  // items do not alter it.
  loop.post([done = std::move(done), result = std::move(result)]() mutable {
    if (done) done(std::move(result));
  });
}

void appendTo(SimulatedSecretItems::State& state, const SecretItemKey& key,
              std::vector<std::uint8_t> data) {
  // Appending keeps the items oldest first, the order `find` must return, and the rising number
  // keeps a removed item's id from being used again.
  state.items.push_back({"item-" + std::to_string(state.nextId++), key, std::move(data)});
}

}  // namespace

SimulatedSecretItems::SimulatedSecretItems(MainLoop& loop)
    : loop_(loop), state_(std::make_shared<State>()) {}

SecretItemPort SimulatedSecretItems::port() const {
  SecretItemPort port;
  // The functions share ownership of the state but hold the loop by plain pointer: a port may
  // outlive this object, not the loop.
  MainLoop* loop = &loop_;
  port.find = [state = state_, loop](const SecretItemKey& key,
                                     SecretItemPort::Completion<SecretLookup> done) {
    ++state->finds;
    SecretLookup lookup;
    // Taking the failure out also clears it, so it answers one call and the next one runs
    // normally.
    if (auto failure = std::exchange(state->failFind, std::nullopt)) {
      lookup.status = *failure;
    } else {
      for (const auto& item : state->items) {
        if (item.key == key) lookup.items.push_back({item.id, item.data});
      }
      lookup.status = lookup.items.empty() ? SecretStatus::missing() : SecretStatus::success();
    }
    answer(*loop, std::move(done), std::move(lookup));
  };
  port.add = [state = state_, loop](const SecretItemKey& key, std::vector<std::uint8_t> data,
                                    SecretItemPort::Completion<SecretStatus> done) {
    ++state->adds;
    if (auto failure = std::exchange(state->failAdd, std::nullopt)) {
      return answer(*loop, std::move(done), *failure);
    }
    bool exists = std::any_of(state->items.begin(), state->items.end(),
                              [&](const Item& item) { return item.key == key; });
    if (exists) {
      return answer(*loop, std::move(done),
                    SecretStatus::failure(SecretStatus::codeAlreadyExists,
                                          "An item with these attributes already exists."));
    }
    // Stored when the answer comes, like the Secret Service's search, then create.
    loop->post([state, key, data = std::move(data), done = std::move(done)]() mutable {
      // The check for an existing item is not repeated here: two adds of one key made before the
      // loop runs both pass it and both store, leaving two items.
      appendTo(*state, key, std::move(data));
      if (done) done(SecretStatus::success());
    });
  };
  port.remove = [state = state_, loop](const SecretItemKey& key,
                                       SecretItemPort::Completion<SecretStatus> done) {
    ++state->removes;
    if (auto failure = std::exchange(state->failRemove, std::nullopt)) {
      return answer(*loop, std::move(done), *failure);
    }
    // Items go during the call, while an add stores later: a remove made right after an add of a
    // new key answers notFound, and the item still appears.
    auto removed = std::erase_if(state->items, [&](const Item& item) { return item.key == key; });
    answer(*loop, std::move(done), removed ? SecretStatus::success() : SecretStatus::missing());
  };
  port.removeItem = [state = state_, loop](const std::string& id,
                                           SecretItemPort::Completion<SecretStatus> done) {
    ++state->itemRemovals;
    if (auto failure = std::exchange(state->failRemoveItem, std::nullopt)) {
      return answer(*loop, std::move(done), *failure);
    }
    auto removed = std::erase_if(state->items, [&](const Item& item) { return item.id == id; });
    answer(*loop, std::move(done), removed ? SecretStatus::success() : SecretStatus::missing());
  };
  return port;
}

std::optional<std::vector<std::uint8_t>> SimulatedSecretItems::item(
    const SecretItemKey& key) const {
  for (const auto& item : state_->items) {
    if (item.key == key) return item.data;
  }
  return std::nullopt;
}

std::size_t SimulatedSecretItems::count(const SecretItemKey& key) const {
  return static_cast<std::size_t>(std::count_if(state_->items.begin(), state_->items.end(),
                                                [&](const Item& item) { return item.key == key; }));
}

void SimulatedSecretItems::setItem(const SecretItemKey& key, std::vector<std::uint8_t> data) {
  // Clearing every match first leaves exactly one item for the key, under a new id.
  std::erase_if(state_->items, [&](const Item& item) { return item.key == key; });
  appendTo(*state_, key, std::move(data));
}

// Makes no check for a match, so repeated calls build up the duplicates that `find` lists
// together.
void SimulatedSecretItems::appendItem(const SecretItemKey& key, std::vector<std::uint8_t> data) {
  appendTo(*state_, key, std::move(data));
}

}  // namespace kiv
