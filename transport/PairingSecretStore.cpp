/*
 * Loads, creates and deletes one 32-byte secret through an asynchronous item port. A load is a
 * chain of callbacks: find the item, and when there is none, draw random bytes, add them, find
 * again and delete surplus items; a step either starts the next one or ends the chain through
 * finish. The object that runs the chain carries its own copies of the ports and its partial
 * results, so the store itself stays stateless. Deletion is a single port call whose status is
 * turned into an error or nothing.
 */
#include "transport/PairingSecretStore.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/keychain/SecretServiceItems.h"

namespace kiv {
namespace {

// Uses explicit_bzero because a compiler may drop a plain memset on memory that is not read again.
// The length test keeps the possibly null data pointer of an empty vector out of the call.
void wipe(void* bytes, std::size_t length) {
  if (length > 0) explicit_bzero(bytes, length);
}

std::string messageFor(const SecretStatus& status) {
  return status.message.empty() ? std::string("Unknown keyring error.") : status.message;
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
  if (keychainMessage.empty()) keychainMessage = "Unknown keyring error.";
  // The operation word becomes the verb of the sentence, so it must be a bare verb: "read" with
  // code -26275 gives "couldn’t read its pairing credential in the keyring (error -26275)".
  std::string text = "Pivra couldn\u2019t " + operation +
                     " its pairing credential in the keyring (error " + std::to_string(code) +
                     "): " + keychainMessage +
                     " Your existing pairing credential has not been reset.";
  // The text is built beforehand because this line moves the operation string away.
  return SecretError(Kind::storage, code, std::move(operation), std::move(text));
}

PairingSecretStore::SecretError PairingSecretStore::SecretError::random() {
  return SecretError(Kind::random, 0, {},
                     "Pivra couldn\u2019t create a secure pairing credential.");
}

SecretItemKey PairingSecretStore::itemKey() {
  return {std::string(service), std::string(account)};
}

SecretItemPort PairingSecretStore::systemKeychain(MainLoop& loop,
                                                  std::function<void(std::function<void()>)> post) {
  return makeSecretServiceItems(loop, std::move(post),
                                {.schemaName = "dev.tarnwick.kiv.companion.PairingSecret",
                                 .label = "Pivra Companion pairing credential"});
}

PairingSecretStore::RandomSource PairingSecretStore::systemRandom() {
  return [](std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      // One call may deliver fewer bytes than asked for, so the loop continues behind what it has:
      // after 20 of 32 bytes it asks for 12 more at offset 20. An interrupted call is repeated;
      // other errors give up.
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

namespace {

using Secret = PairingSecretStore::Secret;
using SecretError = PairingSecretStore::SecretError;
using LoadResult = PairingSecretStore::LoadResult;

// One loadOrCreate in progress. It owns copies of the ports and keeps itself alive
// through the completions it hands to the credential store.
class LoadOperation : public std::enable_shared_from_this<LoadOperation> {
 public:
  LoadOperation(SecretItemPort items, PairingSecretStore::RandomSource random,
                std::function<void(LoadResult)> done)
      : items_(std::move(items)), random_(std::move(random)), done_(std::move(done)) {}

  void start() {
    items_.find(PairingSecretStore::itemKey(), [self = shared_from_this()](SecretLookup lookup) {
      self->found(std::move(lookup));
    });
  }

 private:
  void found(SecretLookup lookup) {
    // A definite notFound is the one answer that leads to creation. Treating a failed lookup as
    // absence could add a second secret beside one that merely could not be read.
    switch (lookup.status.kind) {
      case SecretStatus::Kind::ok:
        return finish(secretOf(lookup));
      case SecretStatus::Kind::notFound:
        return create();
      case SecretStatus::Kind::failed:
        break;
    }
    finish(SecretError::storage(lookup.status.code, "read", messageFor(lookup.status)));
  }

  void create() {
    Secret secret{};
    // A missing generator counts as a failing one. The buffer is wiped on failure too, since part
    // of it may already be filled.
    if (!random_ || !random_(secret)) {
      wipe(secret.data(), secret.size());
      return finish(SecretError::random());
    }
    std::vector<std::uint8_t> data(secret.begin(), secret.end());
    wipe(secret.data(), secret.size());
    items_.add(PairingSecretStore::itemKey(), std::move(data),
               [self = shared_from_this()](SecretStatus added) { self->added(std::move(added)); });
  }

  void added(SecretStatus status) {
    // Another process created the item between our search and our add: read
    // back and use the one it made, as after two adds at once.
    const bool theirs =
        status.kind == SecretStatus::Kind::failed && status.code == SecretStatus::codeAlreadyExists;
    if (status.kind != SecretStatus::Kind::ok && !theirs) {
      return finish(SecretError::storage(status.code, "save", messageFor(status)));
    }
    // Kept for readBack, which must tell a refused add from a successful one when the item turns
    // out to be missing.
    if (theirs) refusedAdd_ = std::move(status);
    // Another process may have added its own item at the same moment: read back
    // and keep whichever the store returns first.
    items_.find(PairingSecretStore::itemKey(), [self = shared_from_this()](SecretLookup lookup) {
      self->readBack(std::move(lookup));
    });
  }

  void readBack(SecretLookup lookup) {
    // Has to come before the general test below, which would report the same missing item as a
    // "read" error instead of a failed save.
    if (refusedAdd_ && lookup.status.kind == SecretStatus::Kind::notFound) {
      // The item our add was refused for is gone again: the save failed.
      return finish(SecretError::storage(refusedAdd_->code, "save", messageFor(*refusedAdd_)));
    }
    if (lookup.status.kind != SecretStatus::Kind::ok) {
      std::int32_t code = lookup.status.kind == SecretStatus::Kind::notFound
                              ? PairingSecretStore::codeItemNotFound
                              : lookup.status.code;
      return finish(SecretError::storage(code, "read", messageFor(lookup.status)));
    }
    // This overwrites the data of all items but leaves their ids, which the removals below still
    // need.
    LoadResult result = secretOf(lookup);
    if (std::holds_alternative<SecretError>(result)) return finish(std::move(result));
    // The first item stays; the others go. A removal that fails changes nothing
    // that matters: the first item is still the one every later start reads.
    extras_ = lookup.items.size() - 1;
    // The count is complete before the first removal starts, so an early answer cannot finish the
    // load too soon. With three items it is 2, the first answer leaves 1 and the second delivers
    // the result. An empty list was rejected by secretOf, so the subtraction cannot wrap.
    result_ = std::move(result);
    if (extras_ == 0) return finish(std::move(*result_));
    for (std::size_t i = 1; i < lookup.items.size(); ++i) {
      wipe(lookup.items[i].data.data(), lookup.items[i].data.size());
      items_.removeItem(lookup.items[i].id, [self = shared_from_this()](SecretStatus) {
        if (--self->extras_ == 0) self->finish(std::move(*self->result_));
      });
    }
  }

  // The first item's data as the secret; a read error when it is not 32 bytes.
  static LoadResult secretOf(SecretLookup& lookup) {
    // Only the first item's length matters; surplus items of another size do not make the load
    // fail.
    if (lookup.items.empty() ||
        lookup.items.front().data.size() != PairingSecretStore::secretLength) {
      for (auto& item : lookup.items) wipe(item.data.data(), item.data.size());
      return SecretError::storage(PairingSecretStore::codeDecodeFailure, "read",
                                  "The stored item is not a 32-byte pairing credential.");
    }
    Secret secret;
    std::memcpy(secret.data(), lookup.items.front().data.data(), PairingSecretStore::secretLength);
    for (auto& item : lookup.items) wipe(item.data.data(), item.data.size());
    return secret;
  }

  void finish(LoadResult result) {
    // The callback is taken out before it runs, so a second finish would find nothing to call.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
  }

  SecretItemPort items_;
  std::optional<SecretStatus> refusedAdd_;  // an add refused for another's item
  PairingSecretStore::RandomSource random_;
  std::function<void(LoadResult)> done_;
  std::size_t extras_ = 0;
  std::optional<LoadResult> result_;
};

}  // namespace

void PairingSecretStore::loadOrCreate(std::function<void(LoadResult)> done) const {
  // start uses shared_from_this, so the operation must already belong to a shared pointer. This
  // temporary one ends with the statement; from then on the pending callbacks own the operation.
  std::make_shared<LoadOperation>(items_, random_, std::move(done))->start();
}

void PairingSecretStore::remove(std::function<void(std::optional<SecretError>)> done) const {
  items_.remove(itemKey(), [done = std::move(done)](SecretStatus status) {
    if (!done) return;
    // Only a failed status is an error: notFound means there was nothing to delete and completes
    // like a success.
    if (status.kind == SecretStatus::Kind::failed) {
      done(SecretError::storage(status.code, "remove", messageFor(status)));
    } else {
      done(std::nullopt);
    }
  });
}

}  // namespace kiv
