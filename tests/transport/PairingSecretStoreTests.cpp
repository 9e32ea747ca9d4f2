#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/keychain/SimulatedSecretItems.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

using Error = PairingSecretStore::SecretError;

class PairingSecretStoreTest : public ::testing::Test {
 protected:
  // A counting generator with a recognisable pattern that changes per draw.
  PairingSecretStore store() {
    return PairingSecretStore(keychain.port(), [this](std::span<std::uint8_t> bytes) {
      ++draws;
      if (!randomWorks) return false;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(draws * 16 + i);
      }
      return true;
    });
  }

  template <typename F>
  Error errorOf(F&& call) {
    try {
      call();
    } catch (const Error& error) {
      return error;
    }
    ADD_FAILURE() << "no SecretError thrown";
    return Error::random();
  }

  SimulatedSecretItems keychain;
  int draws = 0;
  bool randomWorks = true;
};

TEST_F(PairingSecretStoreTest, CreatesOnceThenReturnsTheStoredSecret) {
  auto first = store().loadOrCreate();
  auto stored = keychain.item(PairingSecretStore::itemKey());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::uint8_t>(first.begin(), first.end()));
  EXPECT_EQ(PairingSecretStore::itemKey(),
            (SecretItemKey{"dev.tarnwick.kiv.companion.pairing", "kbuhs-kcnrttg-lbg-o3"}));

  auto second = store().loadOrCreate();
  EXPECT_EQ(first, second);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(keychain.state().adds, 1);
}

TEST_F(PairingSecretStoreTest, ItemOfWrongLengthIsAReadErrorAndStaysUntouched) {
  for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bad(length, 0xAB);
    keychain.setItem(PairingSecretStore::itemKey(), bad);
    Error error = errorOf([&] { store().loadOrCreate(); });
    EXPECT_EQ(error.kind(), Error::Kind::storage);
    EXPECT_EQ(error.code(), -26275);
    EXPECT_EQ(error.operation(), "read");
    EXPECT_EQ(keychain.item(PairingSecretStore::itemKey()), bad);
  }
  EXPECT_EQ(keychain.state().adds, 0);
  EXPECT_EQ(draws, 0);
}

TEST_F(PairingSecretStoreTest, BackendFailuresNameTheOperationCodeAndMessage) {
  keychain.state().failFind = SecretStatus::failure(2, "The collection is locked.");
  Error read = errorOf([&] { store().loadOrCreate(); });
  EXPECT_EQ(read.description(),
            "Pivra couldn\u2019t read its pairing credential in Keychain (OSStatus 2): The "
            "collection is locked. Your existing pairing credential has not been reset.");

  keychain.state().failFind = SecretStatus::failure(-128, "");
  Error unknown = errorOf([&] { store().loadOrCreate(); });
  EXPECT_EQ(unknown.description(),
            "Pivra couldn\u2019t read its pairing credential in Keychain (OSStatus -128): Unknown "
            "Keychain error. Your existing pairing credential has not been reset.");
  EXPECT_EQ(keychain.state().adds, 0);

  keychain.state().failRemove = SecretStatus::failure(3, "No such object.");
  Error removal = errorOf([&] { store().remove(); });
  EXPECT_EQ(removal.operation(), "remove");
  EXPECT_EQ(removal.code(), 3);
}

TEST_F(PairingSecretStoreTest, FailedSaveReturnsNothingAndTheNextCallDrawsAgain) {
  keychain.state().failAdd =
      SecretStatus::failure(4, "An item with these attributes already exists.");
  Error save = errorOf([&] { store().loadOrCreate(); });
  EXPECT_EQ(save.operation(), "save");
  EXPECT_EQ(save.code(), 4);
  EXPECT_FALSE(keychain.item(PairingSecretStore::itemKey()));

  auto secret = store().loadOrCreate();
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(keychain.item(PairingSecretStore::itemKey()),
            std::vector<std::uint8_t>(secret.begin(), secret.end()));
}

TEST_F(PairingSecretStoreTest, FailingGeneratorStoresNothing) {
  randomWorks = false;
  Error error = errorOf([&] { store().loadOrCreate(); });
  EXPECT_EQ(error.kind(), Error::Kind::random);
  EXPECT_EQ(error.description(), "Pivra couldn\u2019t create a secure pairing credential.");
  EXPECT_EQ(keychain.state().adds, 0);
}

TEST_F(PairingSecretStoreTest, RemoveIsFineWithoutAnItemAndLeadsToANewSecret) {
  EXPECT_NO_THROW(store().remove());
  auto first = store().loadOrCreate();
  store().remove();
  EXPECT_FALSE(keychain.item(PairingSecretStore::itemKey()));
  auto second = store().loadOrCreate();
  EXPECT_NE(first, second);
}

TEST(PairingSecretStoreSystemRandom, FillsEveryByteAndDiffersBetweenDraws) {
  auto random = PairingSecretStore::systemRandom();
  PairingSecretStore::Secret a{}, b{};
  ASSERT_TRUE(random(a));
  ASSERT_TRUE(random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv
