#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/SecretServiceItems.h"
#include "platform/loop/MainLoop.h"
#include "tests/support/WallSeconds.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

using test::wallSeconds;

using Secret = PairingSecretStore::Secret;
using LoadResult = PairingSecretStore::LoadResult;

// Posts to the loop until the test ends; afterwards a worker's late answer is dropped.
class GuardedPoster {
 public:
  explicit GuardedPoster(MainLoop& loop) : shared_(std::make_shared<Shared>(&loop)) {}
  ~GuardedPoster() {
    std::lock_guard lock(shared_->mutex);
    shared_->loop = nullptr;
  }
  PostToLoop post() const {
    return [shared = shared_](std::function<void()> fn) {
      std::lock_guard lock(shared->mutex);
      if (shared->loop) shared->loop->post(std::move(fn));
    };
  }

 private:
  struct Shared {
    explicit Shared(MainLoop* l) : loop(l) {}
    std::mutex mutex;
    MainLoop* loop;
  };
  std::shared_ptr<Shared> shared_;
};

// A schema of each test's own, so that running them on a desktop never touches
// the real pairing secret and tests running side by side never share an item
// (items are matched by schema as well as attributes).
std::string testSchema() {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return "dev.tarnwick.kiv.companion.PairingSecretTest." + test;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    }
    items = makeItems();
    auto probe = wait<SecretLookup>([&](auto done) { items.find(key, done); });
    if (probe.status.kind == SecretStatus::Kind::failed) {
      GTEST_SKIP() << "the Secret Service does not answer: " << probe.status.message << " ("
                   << probe.status.code << ")";
    }
    wait<SecretStatus>([&](auto done) { items.remove(key, done); });
  }
  void TearDown() override {
    if (items.remove) wait<SecretStatus>([&](auto done) { items.remove(key, done); });
  }

  SecretItemPort makeItems() {
    return makeSecretServiceItems(
        loop, poster.post(),
        {.schemaName = testSchema(), .label = "Pivra Companion test credential"});
  }

  // Starts an operation and runs the loop until its completion.
  template <typename T, typename Start>
  T wait(Start start) {
    std::optional<T> result;
    start([&](T r) { result = std::move(r); });
    EXPECT_FALSE(result) << "completed inside the call";
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, 60)) << "no answer";
    return result ? std::move(*result) : T{};
  }
  Secret load(const PairingSecretStore& store) {
    auto result = wait<std::optional<LoadResult>>(
        [&](auto done) { store.loadOrCreate([done](LoadResult r) { done(std::move(r)); }); });
    if (!result || !std::holds_alternative<Secret>(*result)) {
      ADD_FAILURE() << (result ? std::get<PairingSecretStore::SecretError>(*result).description()
                               : "no result");
      return {};
    }
    return std::get<Secret>(*result);
  }

  MainLoop loop{MainLoop::Mode::real};
  GuardedPoster poster{loop};
  const SecretItemKey key = PairingSecretStore::itemKey();
  SecretItemPort items;
};

TEST_F(SecretServiceStoreTest, CreatesReadsBackAndRemoves) {
  PairingSecretStore store(items);
  auto created = load(store);
  EXPECT_EQ(load(store), created);

  // The raw 32 bytes are what is stored, zero bytes included.
  auto stored = wait<SecretLookup>([&](auto done) { items.find(key, done); });
  ASSERT_EQ(stored.status.kind, SecretStatus::Kind::ok);
  ASSERT_EQ(stored.items.size(), 1u);
  EXPECT_EQ(stored.items[0].data, std::vector<std::uint8_t>(created.begin(), created.end()));

  auto removed = wait<std::optional<std::optional<PairingSecretStore::SecretError>>>(
      [&](auto done) { store.remove([done](auto e) { done(std::move(e)); }); });
  EXPECT_TRUE(removed && !*removed);
  EXPECT_EQ(wait<SecretLookup>([&](auto done) { items.find(key, done); }).status.kind,
            SecretStatus::Kind::notFound);
  EXPECT_EQ(wait<SecretStatus>([&](auto done) { items.remove(key, done); }).kind,
            SecretStatus::Kind::notFound);
  EXPECT_NE(load(store), created);
}

TEST_F(SecretServiceStoreTest, StoresBinarySecretsExactly) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  bytes[0] = 0;
  bytes[31] = 0xFF;
  ASSERT_EQ(wait<SecretStatus>([&](auto done) { items.add(key, bytes, done); }).kind,
            SecretStatus::Kind::ok);
  auto secret = load(PairingSecretStore(items));
  EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.end()), bytes);
}

TEST_F(SecretServiceStoreTest, WrongLengthIsAReadErrorAndIsNotRepaired) {
  std::vector<std::uint8_t> bad(31, 0x5A);
  ASSERT_EQ(wait<SecretStatus>([&](auto done) { items.add(key, bad, done); }).kind,
            SecretStatus::Kind::ok);
  PairingSecretStore store(items);
  auto result = wait<std::optional<LoadResult>>(
      [&](auto done) { store.loadOrCreate([done](LoadResult r) { done(std::move(r)); }); });
  ASSERT_TRUE(result && std::holds_alternative<PairingSecretStore::SecretError>(*result));
  EXPECT_EQ(std::get<PairingSecretStore::SecretError>(*result).code(), -26275);
  EXPECT_EQ(std::get<PairingSecretStore::SecretError>(*result).operation(), "read");
  auto stored = wait<SecretLookup>([&](auto done) { items.find(key, done); });
  ASSERT_EQ(stored.items.size(), 1u);
  EXPECT_EQ(stored.items[0].data, bad);
}

TEST_F(SecretServiceStoreTest, AddNeverReplacesAnExistingItem) {
  std::vector<std::uint8_t> first(32, 1), second(32, 2);
  ASSERT_EQ(wait<SecretStatus>([&](auto done) { items.add(key, first, done); }).kind,
            SecretStatus::Kind::ok);
  SecretStatus again = wait<SecretStatus>([&](auto done) { items.add(key, second, done); });
  EXPECT_EQ(again.kind, SecretStatus::Kind::failed);
  EXPECT_FALSE(again.message.empty());
  auto stored = wait<SecretLookup>([&](auto done) { items.find(key, done); });
  ASSERT_EQ(stored.items.size(), 1u);
  EXPECT_EQ(stored.items[0].data, first);
}

// Another process removed the item first: removing it by its path again says
// it is missing, not failed.
TEST_F(SecretServiceStoreTest, RemovingAnItemThatIsGoneSaysItIsMissing) {
  ASSERT_EQ(wait<SecretStatus>([&](auto done) {
              items.add(key, std::vector<std::uint8_t>(32, 3), done);
            }).kind,
            SecretStatus::Kind::ok);
  auto stored = wait<SecretLookup>([&](auto done) { items.find(key, done); });
  ASSERT_EQ(stored.items.size(), 1u);
  const std::string id = stored.items[0].id;
  ASSERT_EQ(wait<SecretStatus>([&](auto done) { items.removeItem(id, done); }).kind,
            SecretStatus::Kind::ok);
  EXPECT_EQ(wait<SecretStatus>([&](auto done) { items.removeItem(id, done); }).kind,
            SecretStatus::Kind::notFound);
}

TEST_F(SecretServiceStoreTest, TheLastCopyOfThePortMayGoInsideItsCompletion) {
  auto port = std::make_unique<SecretItemPort>(makeItems());
  bool answered = false;
  port->find(key, [&](SecretLookup lookup) {
    EXPECT_EQ(lookup.status.kind, SecretStatus::Kind::notFound) << lookup.status.message;
    port.reset();
    answered = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return answered; }, 60));
  loop.runUntilIdle();
}

// Two processes (two backends, each with its own worker and connection) create
// the secret at once: both looked and found nothing before either adds. They end
// with the same secret and one item, which the next start reads again.
TEST_F(SecretServiceStoreTest, TwoStoresCreatingAtOnceAgreeOnOneSecret) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each store's add waits until both stores are about to add.
    std::vector<std::function<void()>> heldAdds;
    auto racing = [&](SecretItemPort port) {
      SecretItemPort wrapped = port;
      wrapped.add = [&heldAdds, port](const SecretItemKey& k, std::vector<std::uint8_t> data,
                                      SecretItemPort::Completion<SecretStatus> done) {
        heldAdds.push_back([port, k, data, done] { port.add(k, data, done); });
        if (heldAdds.size() == 2) {
          for (auto& add : std::exchange(heldAdds, {})) add();
        }
      };
      return wrapped;
    };
    PairingSecretStore first(racing(makeItems())), second(racing(makeItems()));
    std::optional<LoadResult> a, b;
    first.loadOrCreate([&](LoadResult r) { a = std::move(r); });
    second.loadOrCreate([&](LoadResult r) { b = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return a && b; }, 60));
    for (const LoadResult* result : {&*a, &*b}) {
      ASSERT_TRUE(std::holds_alternative<Secret>(*result))
          << std::get<PairingSecretStore::SecretError>(*result).description();
    }
    EXPECT_EQ(std::get<Secret>(*a), std::get<Secret>(*b));
    auto stored = wait<SecretLookup>([&](auto done) { items.find(key, done); });
    EXPECT_EQ(stored.items.size(), 1u);
    EXPECT_EQ(load(PairingSecretStore(items)), std::get<Secret>(*a));
    wait<SecretStatus>([&](auto done) { items.remove(key, done); });
  }
}

// True while a thread named `name` runs in this process.
bool threadRuns(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// A Secret Service that takes a bus name and never answers: each call ends as
// failed once the time-out passes, and the loop turns freely meanwhile.
// libsecret finds the service by the name in SECRET_SERVICE_BUS_NAME, so the test
// holds the name here and runs its body in a child process given that variable.
void wedgedServiceBody() {
  MainLoop loop(MainLoop::Mode::virtualTime);
  GuardedPoster poster(loop);
  SecretItemPort items =
      makeSecretServiceItems(loop, poster.post(),
                             {.schemaName = "dev.tarnwick.kiv.companion.PairingSecretTest.Wedged",
                              .label = "Pivra Companion test credential",
                              .timeoutSeconds = 30});
  std::optional<SecretLookup> lookup;
  // The call goes to the worker: it returns at once, and the loop's turns run
  // in real time while the service stays silent (a call made on the loop would
  // take D-Bus's own 25 seconds).
  const double asking = wallSeconds([&] {
    items.find(PairingSecretStore::itemKey(), [&](SecretLookup l) { lookup = std::move(l); });
  });
  EXPECT_LT(asking, 1.0) << "the call waited for the service";
  const double turning =
      wallSeconds([&] { EXPECT_FALSE(loop.runUntil([&] { return lookup.has_value(); }, 0.5)); });
  EXPECT_LT(turning, 2.0) << "the loop was held while the call was outstanding";
  loop.advance(1);
  EXPECT_FALSE(lookup);
  loop.advance(29);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->status.kind, SecretStatus::Kind::failed);
  EXPECT_EQ(lookup->status.code, 24);
  EXPECT_EQ(lookup->status.message, "The Secret Service did not answer within 30 seconds.");

  // The store turns it into its read error.
  std::optional<LoadResult> result;
  EXPECT_LT(wallSeconds([&] {
              PairingSecretStore(items).loadOrCreate([&](LoadResult r) { result = std::move(r); });
              loop.runUntil([] { return false; }, 0.2);
            }),
            2.0)
      << "the loop was held while the store's call was outstanding";
  EXPECT_FALSE(result);
  loop.advance(30);
  ASSERT_TRUE(result && std::holds_alternative<PairingSecretStore::SecretError>(*result));
  EXPECT_EQ(std::get<PairingSecretStore::SecretError>(*result).operation(), "read");
  EXPECT_EQ(std::get<PairingSecretStore::SecretError>(*result).code(), 24);
}

// The last copy of the port goes while one call waits on the service and two
// more are queued behind it: nothing crashes or holds the loop, each call
// still completes once, as failed, and the worker thread ends on its own.
void portGoesWithCallsQueuedBody() {
  MainLoop loop(MainLoop::Mode::virtualTime);
  GuardedPoster poster(loop);
  std::vector<std::optional<SecretLookup>> lookups(3);
  std::vector<int> completions(3, 0);
  std::optional<SecretItemPort> items = makeSecretServiceItems(
      loop, poster.post(),
      {.schemaName = "dev.tarnwick.kiv.companion.PairingSecretTest.WedgedQueue",
       .label = "Pivra Companion test credential",
       .timeoutSeconds = 30});
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    items->find(PairingSecretStore::itemKey(), [&, i](SecretLookup l) {
      lookups[i] = std::move(l);
      ++completions[i];
    });
  }
  ASSERT_TRUE(loop.runUntil([] { return threadRuns("secret-service"); }, 10));
  // Dropping the port waits for nothing: not for the call the service never
  // answers, nor for the worker.
  EXPECT_LT(wallSeconds([&] { items.reset(); }), 1.0) << "dropping the port waited";
  // The call under way is cancelled, so the thread ends well before D-Bus's
  // own 25-second limit for an unanswered call.
  ASSERT_TRUE(loop.runUntil([] { return !threadRuns("secret-service"); }, 15))
      << "the worker thread outlives the port";
  loop.advance(30);
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(lookups[i]);
    EXPECT_EQ(lookups[i]->status.kind, SecretStatus::Kind::failed);
    EXPECT_EQ(completions[i], 1);
  }
}

// Runs the current test's body in a child process that finds, as its Secret
// Service, a bus name held here that never answers. libsecret finds the service
// by the name in SECRET_SERVICE_BUS_NAME, so the child gets that variable.
void runAgainstAWedgedService() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
  }
  sd_bus* wedged = nullptr;
  ASSERT_GE(sd_bus_open_user(&wedged), 0);
  const std::string name = "dev.tarnwick.kiv.test.WedgedSecrets.p" + std::to_string(::getpid());
  ASSERT_GE(sd_bus_request_name(wedged, name.c_str(), 0), 0);
  // From here on nothing reads `wedged`: calls to `name` wait for ever.

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back("SECRET_SERVICE_BUS_NAME=" + name);
  environment.push_back("PIVRA_WEDGED_SECRETS_CHILD=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string program = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
  sd_bus_flush_close_unref(wedged);
}

TEST(SecretServiceItemsWedged, AServiceThatNeverAnswersTimesOutWithoutHoldingTheLoop) {
  if (std::getenv("PIVRA_WEDGED_SECRETS_CHILD")) return wedgedServiceBody();
  runAgainstAWedgedService();
}

TEST(SecretServiceItemsWedged, ThePortMayGoWithCallsUnderWayAndQueued) {
  if (std::getenv("PIVRA_WEDGED_SECRETS_CHILD")) return portGoesWithCallsQueuedBody();
  runAgainstAWedgedService();
}

}  // namespace
}  // namespace kiv
