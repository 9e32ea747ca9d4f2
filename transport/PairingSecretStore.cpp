#include "transport/PairingSecretStore.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/keychain/SecretServiceItems.h"

namespace kiv {
namespace {

void wipe(void* bytes, std::size_t length) {
  if (length > 0) explicit_bzero(bytes, length);
}

std::string messageFor(const SecretStatus& status) {
  return status.message.empty() ? std::string("Unknown Keychain error.") : status.message;
}

}  // namespace

PairingSecretStore::SecretError::SecretError(Kind kind, std::int32_t code, std::string operation,
                                             std::string description)
    : kind_(kind),
      code_(code),
      operation_(std::move(operation)),
      description_(std::move(description)) {}

PairingSecretStore::SecretError PairingSecretStore::SecretError::storage(
    std::int32_t code, std::string operation, std::string keychainMessage) {
  if (keychainMessage.empty()) keychainMessage = "Unknown Keychain error.";
  std::string text = "Pivra couldn\u2019t " + operation +
                     " its pairing credential in Keychain (OSStatus " + std::to_string(code) +
                     "): " + keychainMessage +
                     " Your existing pairing credential has not been reset.";
  return SecretError(Kind::storage, code, std::move(operation), std::move(text));
}

PairingSecretStore::SecretError PairingSecretStore::SecretError::random() {
  return SecretError(Kind::random, 0, {},
                     "Pivra couldn\u2019t create a secure pairing credential.");
}

SecretItemKey PairingSecretStore::itemKey() {
  return {std::string(service), std::string(account)};
}

SecretItemPort PairingSecretStore::systemKeychain() {
  return makeSecretServiceItems("dev.tarnwick.kiv.companion.PairingSecret",
                                "Pivra Companion pairing credential");
}

PairingSecretStore::RandomSource PairingSecretStore::systemRandom() {
  return [](std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<std::size_t>(n);
    }
    return true;
  };
}

PairingSecretStore::PairingSecretStore(SecretItemPort items, RandomSource random)
    : items_(std::move(items)), random_(std::move(random)) {}

PairingSecretStore::Secret PairingSecretStore::loadOrCreate() const {
  const auto key = itemKey();
  SecretLookup lookup = items_.find(key);
  switch (lookup.status.kind) {
    case SecretStatus::Kind::ok: {
      if (!lookup.data || lookup.data->size() != secretLength) {
        if (lookup.data) wipe(lookup.data->data(), lookup.data->size());
        throw SecretError::storage(codeDecodeFailure, "read",
                                   "The stored item is not a 32-byte pairing credential.");
      }
      Secret secret;
      std::memcpy(secret.data(), lookup.data->data(), secretLength);
      wipe(lookup.data->data(), lookup.data->size());
      return secret;
    }
    case SecretStatus::Kind::notFound: {
      Secret secret{};
      if (!random_ || !random_(secret)) {
        wipe(secret.data(), secret.size());
        throw SecretError::random();
      }
      SecretStatus added = items_.add(key, secret);
      if (added.kind != SecretStatus::Kind::ok) {
        wipe(secret.data(), secret.size());
        throw SecretError::storage(added.code, "save", messageFor(added));
      }
      return secret;
    }
    case SecretStatus::Kind::failed:
      break;
  }
  throw SecretError::storage(lookup.status.code, "read", messageFor(lookup.status));
}

void PairingSecretStore::remove() const {
  SecretStatus status = items_.remove(itemKey());
  if (status.kind == SecretStatus::Kind::failed) {
    throw SecretError::storage(status.code, "remove", messageFor(status));
  }
}

}  // namespace kiv
