#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/keychain/SecretServiceItems.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

// A schema of each test's own, so that running them on a desktop never touches
// the real pairing secret and tests running side by side never share an item
// (items are matched by schema as well as attributes).
SecretItemPort testKeychain() {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return makeSecretServiceItems("dev.tarnwick.kiv.companion.PairingSecretTest." + test,
                                "Pivra Companion test credential");
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    }
    auto probe = items.find(PairingSecretStore::itemKey());
    if (probe.status.kind == SecretStatus::Kind::failed) {
      GTEST_SKIP() << "the Secret Service does not answer: " << probe.status.message << " ("
                   << probe.status.code << ")";
    }
    items.remove(PairingSecretStore::itemKey());
  }
  void TearDown() override {
    if (items.remove) items.remove(PairingSecretStore::itemKey());
  }

  SecretItemPort items = testKeychain();
};

TEST_F(SecretServiceStoreTest, CreatesReadsBackAndRemoves) {
  PairingSecretStore store(items);
  auto created = store.loadOrCreate();
  auto again = store.loadOrCreate();
  EXPECT_EQ(created, again);

  // The raw 32 bytes are what is stored, zero bytes included.
  auto stored = items.find(PairingSecretStore::itemKey());
  ASSERT_EQ(stored.status.kind, SecretStatus::Kind::ok);
  EXPECT_EQ(stored.data, std::vector<std::uint8_t>(created.begin(), created.end()));

  store.remove();
  EXPECT_EQ(items.find(PairingSecretStore::itemKey()).status.kind, SecretStatus::Kind::notFound);
  EXPECT_NO_THROW(store.remove());
  EXPECT_NE(store.loadOrCreate(), created);
}

TEST_F(SecretServiceStoreTest, StoresBinarySecretsExactly) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  bytes[0] = 0;
  bytes[31] = 0xFF;
  ASSERT_EQ(items.add(PairingSecretStore::itemKey(), bytes).kind, SecretStatus::Kind::ok);
  auto secret = PairingSecretStore(items).loadOrCreate();
  EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.end()), bytes);
}

TEST_F(SecretServiceStoreTest, WrongLengthIsAReadErrorAndIsNotRepaired) {
  std::vector<std::uint8_t> bad(31, 0x5A);
  ASSERT_EQ(items.add(PairingSecretStore::itemKey(), bad).kind, SecretStatus::Kind::ok);
  PairingSecretStore store(items);
  try {
    store.loadOrCreate();
    ADD_FAILURE() << "no error for a 31-byte item";
  } catch (const PairingSecretStore::SecretError& error) {
    EXPECT_EQ(error.code(), -26275);
    EXPECT_EQ(error.operation(), "read");
  }
  auto stored = items.find(PairingSecretStore::itemKey());
  EXPECT_EQ(stored.data, bad);
}

TEST_F(SecretServiceStoreTest, AddNeverReplacesAnExistingItem) {
  std::vector<std::uint8_t> first(32, 1), second(32, 2);
  ASSERT_EQ(items.add(PairingSecretStore::itemKey(), first).kind, SecretStatus::Kind::ok);
  SecretStatus again = items.add(PairingSecretStore::itemKey(), second);
  EXPECT_EQ(again.kind, SecretStatus::Kind::failed);
  EXPECT_FALSE(again.message.empty());
  EXPECT_EQ(items.find(PairingSecretStore::itemKey()).data, first);
}

}  // namespace
}  // namespace kiv
