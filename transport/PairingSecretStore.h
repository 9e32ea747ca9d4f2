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
// Thread: the loop thread. Both operations block until the credential store
// answers.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/keychain/SecretItemPort.h"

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
  // The user's Secret Service with this program's schema.
  static SecretItemPort systemKeychain();
  // getrandom(2).
  static RandomSource systemRandom();

  explicit PairingSecretStore(SecretItemPort items, RandomSource random = systemRandom());

  // The stored secret, or a new one stored first when there is none. Throws
  // SecretError: storage "read" for a failed lookup or an item that is not 32
  // bytes, random when the generator fails, storage "save" when the new item
  // could not be added (the drawn bytes are then dropped, not returned).
  Secret loadOrCreate() const;

  // Deletes the secret; an absent one is fine. Throws SecretError storage "remove".
  void remove() const;

 private:
  SecretItemPort items_;
  RandomSource random_;
};

}  // namespace kiv
