#pragma once

// The pairing secret: the 32-byte pre-shared key of every phone connection, kept
// in the user's credential store so that it survives restarts. It is drawn once,
// from the system's secure random source, the first time sharing starts, and it
// stays the same until the user resets pairing, which deletes it.
//
// The store keeps no state between calls: the owner loads the secret each time
// sharing starts and forgets it when sharing stops. An item that cannot be read
// as a 32-byte secret is never repaired or replaced; only a reset clears it.
//
// Two processes that create the secret at the same moment can both add an item;
// after adding, the store reads the items back, keeps the one the credential
// store returns first (the oldest) and removes the others, so both processes end
// with the same secret and the next start reads it again.
//
// Thread: the loop thread. Both operations are asynchronous: they return at once
// and their completion runs later on the loop thread, exactly once (the
// credential store bounds how long it may take). The store object may be dropped
// while an operation runs; the operation finishes on its own copy of the ports.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/keychain/SecretItemPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class PairingSecretStore {
 public:
  static constexpr std::string_view service = "dev.tarnwick.kiv.companion.pairing";
  static constexpr std::string_view account = "kbuhs-kcnrttg-lbg-o3";
  static constexpr std::size_t secretLength = 32;

  // Result codes the store tells apart, in the credential store's numbering.
  static constexpr std::int32_t codeItemNotFound = -25300;
  // The store's own code for an item whose data is not a 32-byte secret.
  static constexpr std::int32_t codeDecodeFailure = -26275;

  using Secret = std::array<std::uint8_t, secretLength>;

  // Fills `bytes` from a cryptographically secure generator; false when it fails.
  using RandomSource = std::function<bool(std::span<std::uint8_t> bytes)>;

  class SecretError : public std::exception {
   public:
    enum class Kind { storage, random };

    static SecretError storage(std::int32_t code, std::string operation,
                               std::string keychainMessage);
    static SecretError random();

    Kind kind() const { return kind_; }
    // storage: the credential store's result code and the word "read", "save" or
    // "remove".
    std::int32_t code() const { return code_; }
    const std::string& operation() const { return operation_; }
    // The user's sentence.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    SecretError(Kind kind, std::int32_t code, std::string operation, std::string description);
    Kind kind_;
    std::int32_t code_ = 0;
    std::string operation_;
    std::string description_;
  };

  // The key under which the secret is stored.
  static SecretItemKey itemKey();
  // The user's Secret Service with this program's schema; `post` runs a task on
  // the loop thread from the backend's worker and fails quietly once the loop is
  // gone. `loop` must outlive the port.
  static SecretItemPort systemKeychain(MainLoop& loop,
                                       std::function<void(std::function<void()>)> post);
  // getrandom(2).
  static RandomSource systemRandom();

  // The secret, or the error that stopped it.
  using LoadResult = std::variant<Secret, SecretError>;

  // `items` is the user's credential store (see systemKeychain's backend).
  explicit PairingSecretStore(SecretItemPort items, RandomSource random = systemRandom());

  // Completes with the stored secret, or a new one stored first when there is
  // none. Errors: storage "read" for a failed lookup or an item that is not 32
  // bytes, random when the generator fails, storage "save" when the new item
  // could not be added (the drawn bytes are then dropped, not returned), storage
  // "read" when the added item cannot be read back.
  void loadOrCreate(std::function<void(LoadResult)> done) const;

  // Deletes the secret; an absent one is fine. Completes with nothing, or with
  // storage "remove".
  void remove(std::function<void(std::optional<SecretError>)> done) const;

 private:
  SecretItemPort items_;
  RandomSource random_;
};

}  // namespace kiv
