#pragma once

// The credential store: secret items identified by a service and an account, kept
// by the user's session (the Secret Service on Linux). One port, filled either by
// the Secret Service backend or by the simulation.
//
// Thread: the loop thread. Every operation blocks until the store answers; the
// Secret Service may show an unlock prompt meanwhile.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv {

// Which item: the store's own schema plus these two attributes, nothing else.
struct SecretItemKey {
  std::string service;
  std::string account;
  bool operator==(const SecretItemKey&) const = default;
};

// What the store answered. `found` and `notFound` tell the caller what to do next
// (use the data, or create the item); `failed` carries the backend's own code and
// message, to be shown to the user as they are.
struct SecretStatus {
  enum class Kind { ok, notFound, failed };
  Kind kind = Kind::ok;
  std::int32_t code = 0;  // the backend's code when failed; 0 otherwise
  std::string message;    // the backend's message for the code; may be empty

  static SecretStatus success() { return {}; }
  static SecretStatus missing() { return {Kind::notFound, 0, {}}; }
  static SecretStatus failure(std::int32_t code, std::string message) {
    return {Kind::failed, code, std::move(message)};
  }
  bool operator==(const SecretStatus&) const = default;
};

struct SecretLookup {
  SecretStatus status;
  // The item's data, present exactly when the status is ok. The store returns what
  // it holds; judging its length is the caller's business.
  std::optional<std::vector<std::uint8_t>> data;
};

struct SecretItemPort {
  // Finds the first item matching the key and reads its data: ok with the data,
  // notFound when no item matches, failed when the store could not be asked or
  // refused (locked, no service, denied).
  std::function<SecretLookup(const SecretItemKey&)> find;
  // Adds a new item holding `data`. Never replaces: when a matching item exists
  // (another process may have added it meanwhile) the result is failed.
  std::function<SecretStatus(const SecretItemKey&, std::span<const std::uint8_t> data)> add;
  // Deletes every matching item: ok, notFound when none matched, or failed.
  std::function<SecretStatus(const SecretItemKey&)> remove;
};

}  // namespace kiv
