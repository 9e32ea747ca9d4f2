#pragma once

// The credential store: secret items identified by a service and an account, kept
// by the user's session (the Secret Service on Linux). One port, filled either by
// the Secret Service backend or by the simulation.
//
// Thread: the loop thread. Every operation is asynchronous: it returns at once, and
// its completion runs later on the loop thread (never inside the call), exactly
// once, with the store's answer. The backend bounds how long an answer may take
// (a store that hangs, or an unlock prompt nobody answers, ends as a failed
// status), so a caller never waits without limit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Which item: the store's own schema plus these two attributes, nothing else.
struct SecretItemKey {
  std::string service;
  std::string account;
  bool operator==(const SecretItemKey&) const = default;
};

// What the store answered. `ok` and `notFound` tell the caller what to do next
// (use the data, or create the item); `failed` carries the backend's own code and
// message, to be shown to the user as they are.
struct SecretStatus {
  enum class Kind { ok, notFound, failed };
  Kind kind = Kind::ok;
  std::int32_t code = 0;  // the backend's code when failed; 0 otherwise
  std::string message;    // the backend's message for the code; may be empty

  // The code of an add refused because a matching item is already there.
  static constexpr std::int32_t codeAlreadyExists = 4;

  static SecretStatus success() { return {}; }
  static SecretStatus missing() { return {Kind::notFound, 0, {}}; }
  static SecretStatus failure(std::int32_t code, std::string message) {
    return {Kind::failed, code, std::move(message)};
  }
  bool operator==(const SecretStatus&) const = default;
};

// One stored item: the store's identifier for it (for `removeItem`) and its data.
struct StoredSecret {
  std::string id;
  std::vector<std::uint8_t> data;
  bool operator==(const StoredSecret&) const = default;
};

struct SecretLookup {
  SecretStatus status;
  // Every matching item, oldest first, when the status is ok (never empty then).
  // The first is the item that counts; more than one only exist when two
  // processes created the item at the same moment. The store returns what it
  // holds; judging the data's length is the caller's business.
  std::vector<StoredSecret> items;
};

struct SecretItemPort {
  template <typename T>
  using Completion = std::function<void(T)>;

  // Finds the items matching the key and reads their data: ok with the items,
  // notFound when none matches, failed when the store could not be asked, refused
  // (locked, no service, denied) or did not answer in time.
  std::function<void(const SecretItemKey&, Completion<SecretLookup>)> find;
  // Adds a new item holding `data`. Never replaces: when a matching item is seen
  // the result is failed. Two processes adding at the same moment can both
  // succeed; `find` then returns both, oldest first.
  std::function<void(const SecretItemKey&, std::vector<std::uint8_t> data,
                     Completion<SecretStatus>)>
      add;
  // Deletes every matching item: ok, notFound when none matched, or failed.
  std::function<void(const SecretItemKey&, Completion<SecretStatus>)> remove;
  // Deletes the one item `id` (from `find`): ok, notFound when it is already gone,
  // or failed.
  std::function<void(const std::string& id, Completion<SecretStatus>)> removeItem;
};

}  // namespace kiv
