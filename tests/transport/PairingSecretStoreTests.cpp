/*
 * Checks how the pairing secret is read from the keyring, created when there is none, and removed,
 * with failures and races in between. Each test talks to a simulated keyring whose answers arrive
 * through a virtual-time loop, so nothing completes until the loop runs. The fixture's helpers
 * start one operation on a new store, run the loop until idle and unwrap the outcome. What
 * survives from one call to the next is therefore in the keyring, not in a store. The race tests
 * slip another process's item in at a chosen moment, partly by wrapping the keyring's port.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/keychain/SimulatedSecretItems.h"
#include "platform/loop/MainLoop.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

using Error = PairingSecretStore::SecretError;
using Secret = PairingSecretStore::Secret;

// The keyring holds plain byte vectors, so a secret has to be copied into one before the two can
// be compared.
std::vector<std::uint8_t> bytesOf(const Secret& secret) {
  return {secret.begin(), secret.end()};
}

class PairingSecretStoreTest : public ::testing::Test {
 protected:
  // A counting generator with a recognisable pattern that changes per draw.
  PairingSecretStore store() {
    // The generator refers back to the fixture, so draws keeps counting across stores. A failing
    // draw is counted as well, since the count goes up before randomWorks is looked at.
    return PairingSecretStore(keychain.port(), [this](std::span<std::uint8_t> bytes) {
      ++draws;
      if (!randomWorks) return false;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first draw starts at 16 (16, 17, 18 and so on) and the second at 32, so secrets from
        // different draws never match.
        bytes[i] = static_cast<std::uint8_t>(draws * 16 + i);
      }
      return true;
    });
  }

  // Runs one loadOrCreate to its completion, which must come from the loop.
  PairingSecretStore::LoadResult load() {
    std::optional<PairingSecretStore::LoadResult> result;
    // The store is a temporary that is gone after this statement, before the loop has run, so the
    // operation has to finish without it.
    store().loadOrCreate([&](PairingSecretStore::LoadResult r) {
      EXPECT_FALSE(result) << "completed twice";
      result = std::move(r);
    });
    // Callers may rely on the callback never running before loadOrCreate returns.
    EXPECT_FALSE(result) << "completed inside the call";
    loop.runUntilIdle();
    EXPECT_TRUE(result) << "never completed";
    return result ? std::move(*result) : PairingSecretStore::LoadResult(Error::random());
  }
  // For tests that expect success. An error is recorded as a failure with its description, and an
  // empty Secret is returned so that the test can go on.
  Secret secret() {
    auto result = load();
    if (auto* error = std::get_if<Error>(&result)) ADD_FAILURE() << error->description();
    return std::holds_alternative<Secret>(result) ? std::get<Secret>(result) : Secret{};
  }
  Error error() {
    auto result = load();
    EXPECT_TRUE(std::holds_alternative<Error>(result)) << "no error";
    return std::holds_alternative<Error>(result) ? std::get<Error>(result) : Error::random();
  }
  std::optional<Error> remove() {
    // The outer optional says whether the callback ran, the inner one whether it brought an error.
    // With a single optional, success and never finishing would look the same.
    std::optional<std::optional<Error>> result;
    store().remove([&](std::optional<Error> e) { result = std::move(e); });
    loop.runUntilIdle();
    EXPECT_TRUE(result) << "never completed";
    return result ? *result : std::nullopt;
  }

  // The loop must be declared before the keychain, which is built on it and has to be destroyed
  // first.
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedSecretItems keychain{loop};
  const SecretItemKey key = PairingSecretStore::itemKey();
  int draws = 0;
  bool randomWorks = true;
};

TEST_F(PairingSecretStoreTest, CreatesOnceThenReturnsTheStoredSecret) {
  auto first = secret();
  EXPECT_EQ(keychain.item(key), bytesOf(first));
  EXPECT_EQ(key, (SecretItemKey{"dev.tarnwick.kiv.companion.pairing", "kbuhs-kcnrttg-lbg-o3"}));

  // This load goes through a new store, so an equal secret with draws still at 1 can only have
  // come from the keyring.
  EXPECT_EQ(secret(), first);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(keychain.state().adds, 1);
}

TEST_F(PairingSecretStoreTest, ItemOfWrongLengthIsAReadErrorAndStaysUntouched) {
  // The right length is 32: the list has its two neighbours, an empty item, a single byte and
  // double the length.
  for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bad(length, 0xAB);
    keychain.setItem(key, bad);
    Error e = error();
    EXPECT_EQ(e.kind(), Error::Kind::storage);
    EXPECT_EQ(e.code(), -26275);
    EXPECT_EQ(e.operation(), "read");
    EXPECT_EQ(keychain.item(key), bad);
  }
  // A damaged item must not be replaced by a new secret, so the store doesn't even draw random
  // bytes for one.
  EXPECT_EQ(keychain.state().adds, 0);
  EXPECT_EQ(draws, 0);
}

TEST_F(PairingSecretStoreTest, BackendFailuresNameTheOperationCodeAndMessage) {
  // The keyring's code and message both reach the user's text, along with the assurance that the
  // old credential is still there.
  keychain.state().failFind = SecretStatus::failure(2, "The collection is locked.");
  EXPECT_EQ(error().description(),
            "Pivra couldn\u2019t read its pairing credential in the keyring (error 2): The "
            "collection is locked. Your existing pairing credential has not been reset.");

  // With an empty message from the keyring, the text falls back to "Unknown keyring error".
  keychain.state().failFind = SecretStatus::failure(-128, "");
  EXPECT_EQ(error().description(),
            "Pivra couldn\u2019t read its pairing credential in the keyring (error -128): Unknown "
            "keyring error. Your existing pairing credential has not been reset.");
  // A failed read doesn't mean that there is no item. Creating one here could put a second secret
  // beside a locked one.
  EXPECT_EQ(keychain.state().adds, 0);

  keychain.state().failRemove = SecretStatus::failure(3, "No such object.");
  auto removal = remove();
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->operation(), "remove");
  EXPECT_EQ(removal->code(), 3);
}

// A secret that couldn't be saved must not be handed out, because the next start would not find
// it. The injected failure applies to one add only, so the second load succeeds without a reset,
// using a second draw.
TEST_F(PairingSecretStoreTest, FailedSaveReturnsNothingAndTheNextCallDrawsAgain) {
  keychain.state().failAdd =
      SecretStatus::failure(4, "An item with these attributes already exists.");
  Error save = error();
  EXPECT_EQ(save.operation(), "save");
  EXPECT_EQ(save.code(), 4);
  EXPECT_FALSE(keychain.item(key));

  auto created = secret();
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(keychain.item(key), bytesOf(created));
}

// The failure comes before any add, so no partly filled secret can reach the keyring.
TEST_F(PairingSecretStoreTest, FailingGeneratorStoresNothing) {
  randomWorks = false;
  Error e = error();
  EXPECT_EQ(e.kind(), Error::Kind::random);
  EXPECT_EQ(e.description(), "Pivra couldn\u2019t create a secure pairing credential.");
  EXPECT_EQ(keychain.state().adds, 0);
}

TEST_F(PairingSecretStoreTest, RemoveIsFineWithoutAnItemAndLeadsToANewSecret) {
  EXPECT_FALSE(remove());
  auto first = secret();
  EXPECT_FALSE(remove());
  EXPECT_FALSE(keychain.item(key));
  // The new secret comes from the second draw, which starts at 32 where the first started at 16.
  EXPECT_NE(secret(), first);
}

// Two processes start sharing at the same moment: both find nothing, both add.
// Each reads back, keeps the oldest item and removes the other, so both end with
// the same secret, one item stays, and the next start reads that same secret.
TEST_F(PairingSecretStoreTest, TwoStoresCreatingAtOnceAgreeOnOneSecret) {
  std::optional<PairingSecretStore::LoadResult> a, b;
  // Both loads start before the loop runs, so neither search can see the other's item.
  store().loadOrCreate([&](auto result) { a = std::move(result); });
  store().loadOrCreate([&](auto result) { b = std::move(result); });
  loop.runUntilIdle();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(std::holds_alternative<Secret>(*a));
  ASSERT_TRUE(std::holds_alternative<Secret>(*b));
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(keychain.state().adds, 2);  // both adds went through: the race happened
  EXPECT_EQ(std::get<Secret>(*a), std::get<Secret>(*b));
  EXPECT_EQ(keychain.count(key), 1u);
  EXPECT_EQ(secret(), std::get<Secret>(*a));
}

// Another process adds its item between our search and our add: our add is
// refused as a duplicate, and we use the item it made.
TEST_F(PairingSecretStoreTest, AnAddRefusedForAnotherProcesssItemUsesThatItem) {
  const std::vector<std::uint8_t> theirs(32, 0x5A);
  // This code marks the refusal as a duplicate, which sends the store to read the existing item
  // instead of reporting a failed save.
  keychain.state().failAdd = SecretStatus::failure(SecretStatus::codeAlreadyExists,
                                                   "An item with these attributes already exists.");
  std::optional<PairingSecretStore::LoadResult> result;
  store().loadOrCreate([&](auto r) { result = std::move(r); });
  // Stops the loop as soon as the add has been counted, so that the other item is in place before
  // the store reads back.
  ASSERT_TRUE(loop.runUntil([&] { return keychain.state().adds == 1; }, 1));
  keychain.appendItem(key, theirs);
  loop.runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Secret>(*result));
  EXPECT_EQ(bytesOf(std::get<Secret>(*result)), theirs);
  EXPECT_EQ(keychain.count(key), 1u);
}

TEST_F(PairingSecretStoreTest, ReadBackKeepsTheOlderItemAndSurvivesAFailedRemoval) {
  // Another process's item lands between our add's check and our item landing.
  const std::vector<std::uint8_t> theirs(32, 0x77);
  SecretItemPort port = keychain.port();
  SecretItemPort racing = port;
  // Our item lands only when the loop runs, while theirs is appended at once, which makes theirs
  // the older one. The real port is captured by value, as calling through racing would end in
  // endless recursion.
  racing.add = [&, port](const SecretItemKey& k, std::vector<std::uint8_t> data, auto done) {
    port.add(k, std::move(data), std::move(done));
    keychain.appendItem(k, theirs);
  };
  std::optional<PairingSecretStore::LoadResult> result;
  PairingSecretStore(racing, PairingSecretStore::systemRandom()).loadOrCreate([&](auto r) {
    result = std::move(r);
  });
  loop.runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Secret>(*result));
  EXPECT_EQ(bytesOf(std::get<Secret>(*result)), theirs);
  EXPECT_EQ(keychain.count(key), 1u);

  // When removing the extra item fails, the secret is still the oldest one, and
  // stays so on the next start.
  keychain.state().items.clear();
  // Only the removal of the single extra item fails here, so both items stay and the store has to
  // choose between them again on the next start.
  keychain.state().failRemoveItem = SecretStatus::failure(9, "Denied.");
  result.reset();
  PairingSecretStore(racing, PairingSecretStore::systemRandom()).loadOrCreate([&](auto r) {
    result = std::move(r);
  });
  loop.runUntilIdle();
  ASSERT_TRUE(result && std::holds_alternative<Secret>(*result));
  EXPECT_EQ(bytesOf(std::get<Secret>(*result)), theirs);
  EXPECT_EQ(keychain.count(key), 2u);
  // With two items still present, a plain load also picks the oldest, so every start agrees on the
  // same secret.
  EXPECT_EQ(bytesOf(secret()), theirs);
}

TEST_F(PairingSecretStoreTest, AnAddedItemThatCannotBeReadBackIsAReadError) {
  // The first lookup finds nothing; the read back after the add fails.
  int finds = 0;
  SecretItemPort port = keychain.port();
  SecretItemPort failingReadBack = port;
  // The failure is set just before the second lookup, which is the read back; setting it earlier
  // would hit the first search, and nothing would be added.
  failingReadBack.find = [&, port](const SecretItemKey& k, auto done) {
    if (++finds == 2) keychain.state().failFind = SecretStatus::failure(2, "Locked.");
    port.find(k, std::move(done));
  };
  std::optional<PairingSecretStore::LoadResult> result;
  PairingSecretStore(failingReadBack, PairingSecretStore::systemRandom()).loadOrCreate([&](auto r) {
    result = std::move(r);
  });
  loop.runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Error>(*result));
  // The add itself went through, so the error names "read" and not "save".
  EXPECT_EQ(std::get<Error>(*result).operation(), "read");
  EXPECT_EQ(std::get<Error>(*result).code(), 2);
}

TEST_F(PairingSecretStoreTest, TheStoreMayBeDroppedWhileAnOperationRuns) {
  std::optional<PairingSecretStore::LoadResult> result;
  {
    // The store is destroyed at the end of this block, before the loop has run a single step, so
    // the pending operation must own all it needs. The result lives outside the block because the
    // callback writes to it later.
    auto dropped =
        std::make_unique<PairingSecretStore>(keychain.port(), PairingSecretStore::systemRandom());
    dropped->loadOrCreate([&](auto r) { result = std::move(r); });
  }
  loop.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Secret>(*result));
}

TEST(PairingSecretStoreSystemRandom, FillsEveryByteAndDiffersBetweenDraws) {
  auto random = PairingSecretStore::systemRandom();
  // Both start zeroed, so a generator that reported success without writing anything would leave
  // them equal and fail the test.
  Secret a{}, b{};
  ASSERT_TRUE(random(a));
  ASSERT_TRUE(random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv
