#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/store/SettingsStore.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class SettingsStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pivra-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "pivra-companion" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeRaw(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SettingsStoreFile, ValuesKeepTheirTypesAcrossAReload) {
  auto date = SettingDate(std::chrono::milliseconds(1'781'234'567'250));
  {
    auto store = SettingsStore::openFile(path_);
    EXPECT_FALSE(store.openProblem());
    EXPECT_TRUE(store.set("keepMacAwakeWhileSharing", false));
    EXPECT_TRUE(store.set("KivReceiptWindow", std::int64_t{4}));
    EXPECT_TRUE(store.set("whole.double", 2.0));
    EXPECT_TRUE(store.set("fraction", 0.1));
    EXPECT_TRUE(store.set("pivraDisplay.size", std::string("balanced \"quoted\" / é")));
    EXPECT_TRUE(store.set("companion.updates.lastChecked", date));
    EXPECT_TRUE(store.set("pivraOnly.savedBrightness",
                          SettingDictionary{{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", 0.75},
                                            {"flag", true},
                                            {"count", std::int64_t{3}}}));
  }
  auto store = SettingsStore::openFile(path_);
  EXPECT_FALSE(store.openProblem());
  EXPECT_EQ(store.boolean("keepMacAwakeWhileSharing"), false);
  EXPECT_EQ(store.integer("KivReceiptWindow"), 4);
  // A stored whole number is not a Boolean, and a Boolean is not a number.
  EXPECT_FALSE(store.boolean("KivReceiptWindow"));
  EXPECT_FALSE(store.integer("keepMacAwakeWhileSharing"));
  ASSERT_TRUE(store.value("whole.double"));
  EXPECT_TRUE(std::holds_alternative<double>(*store.value("whole.double")));
  EXPECT_EQ(store.integer("whole.double"), 2);  // whole numbers read either way
  EXPECT_EQ(store.number("fraction"), 0.1);
  EXPECT_FALSE(store.integer("fraction"));
  EXPECT_EQ(store.string("pivraDisplay.size"), "balanced \"quoted\" / é");
  ASSERT_TRUE(store.date("companion.updates.lastChecked"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                *store.date("companion.updates.lastChecked") - date)
                .count(),
            0);
  auto brightness = store.dictionary("pivraOnly.savedBrightness");
  ASSERT_TRUE(brightness);
  EXPECT_EQ(std::get<double>(brightness->at("3F2504E0-4F89-11D3-9A0C-0305E82C3301")), 0.75);
  EXPECT_EQ(std::get<bool>(brightness->at("flag")), true);
  EXPECT_EQ(std::get<std::int64_t>(brightness->at("count")), 3);
  EXPECT_FALSE(store.value("missing"));

  EXPECT_TRUE(store.remove("fraction"));
  EXPECT_FALSE(SettingsStore::openFile(path_).value("fraction"));
}

TEST_F(SettingsStoreFile, CorruptFilesAreSetAsideAndTheStoreStartsEmpty) {
  const std::string cases[] = {
      "{\"keepMacAwakeWhileSharing\": tru",  // cut short
      "[1, 2, 3]",                           // not an object
      "{\"a\": 1} trailing",
      "\xff\xfe{}",                                   // not UTF-8
      std::string(100, '[') + std::string(100, ']'),  // deeper than any settings file
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    fs::remove_all(path_.parent_path());
    writeRaw(text);
    auto store = SettingsStore::openFile(path_);
    EXPECT_EQ(store.openProblem(), SettingsError::corrupt);
    EXPECT_FALSE(store.value("keepMacAwakeWhileSharing"));
    EXPECT_FALSE(fs::exists(path_));
    int asideFiles = 0;
    for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
      if (entry.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
        ++asideFiles;
        EXPECT_EQ(read(entry.path()), text);  // the damaged text is kept for the user
      }
    }
    EXPECT_EQ(asideFiles, 1);
    EXPECT_TRUE(store.set("sharing.startAutomatically", true));
    EXPECT_EQ(SettingsStore::openFile(path_).boolean("sharing.startAutomatically"), true);
  }
}

TEST_F(SettingsStoreFile, MembersOfUnknownFormAreKeptAndWrittenBack) {
  writeRaw(
      R"({"future":[1,{"x":null}],"odd":null,"big":18446744073709551615,"KivForceJPEG":true})");
  auto store = SettingsStore::openFile(path_);
  EXPECT_FALSE(store.openProblem());
  EXPECT_EQ(store.boolean("KivForceJPEG"), true);
  EXPECT_FALSE(store.value("future"));
  EXPECT_TRUE(store.set("KivStreamMetrics", true));
  std::string text = read(path_);
  EXPECT_NE(text.find(R"("future":[1,{"x":null}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("odd":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("big":18446744073709551615)"), std::string::npos) << text;
  // Setting a key of unknown form replaces it.
  EXPECT_TRUE(store.set("odd", std::int64_t{1}));
  EXPECT_EQ(SettingsStore::openFile(path_).integer("odd"), 1);
}

TEST(SettingsStoreMedium, AFailedSaveIsReportedAndTheValueStaysInMemory) {
  std::string stored = R"({"a":true})";
  bool failWrites = true;
  SettingsMedium medium;
  medium.read = [&]() -> std::optional<std::string> { return stored; };
  medium.write = [&](const std::string& text) {
    if (failWrites) throw SettingsMediumFailure{"disk full"};
    stored = text;
  };
  medium.setAside = [] { return std::string(); };
  SettingsStore store(medium);
  EXPECT_FALSE(store.set("b", true));
  EXPECT_EQ(store.lastError(), SettingsError::writeFailed);
  EXPECT_EQ(store.boolean("b"), true);  // kept for this run
  EXPECT_EQ(stored, R"({"a":true})");   // the stored text is untouched

  failWrites = false;
  EXPECT_TRUE(store.set("c", false));
  EXPECT_FALSE(store.lastError());
  EXPECT_EQ(stored, "{\"a\":true,\"b\":true,\"c\":false}\n");
}

TEST(SettingsStoreMedium, AnUnreadableStoreIsReportedAndNotOverwrittenBlindly) {
  SettingsMedium medium;
  medium.read = []() -> std::optional<std::string> {
    throw SettingsMediumFailure{"permission denied"};
  };
  int writes = 0;
  medium.write = [&](const std::string&) { ++writes; };
  medium.setAside = [] { return std::string(); };
  SettingsStore store(medium);
  EXPECT_EQ(store.openProblem(), SettingsError::unreadable);
  EXPECT_EQ(store.openProblemDetail(), "permission denied");
  EXPECT_FALSE(store.set("a", true));
  EXPECT_EQ(store.boolean("a"), true);
  EXPECT_EQ(writes, 0);
}

// A medium whose writes wait until the test lets them go, as a disk under
// load keeps fsync waiting: what the writer thread wrote, in order.
struct HeldMedium {
  SettingsMedium medium() {
    SettingsMedium m;
    m.read = []() -> std::optional<std::string> { return std::string(R"({"a":true})"); };
    m.write = [this](const std::string& text) {
      std::unique_lock lock(mutex);
      started.push_back(text);
      changed.notify_all();
      // Bounded, so that a store that saves on the caller's thread fails the
      // test rather than hanging it.
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
      if (failing) throw SettingsMediumFailure{"disk full"};
      written.push_back(text);
      changed.notify_all();
    };
    m.setAside = [] { return std::string(); };
    return m;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool waitStarted(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return started.size() >= count; });
  }
  bool waitWritten(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return written.size() >= count; });
  }
  std::vector<std::string> writtenNow() {
    std::lock_guard lock(mutex);
    return written;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool failing = false;
  std::vector<std::string> started;
  std::vector<std::string> written;
};

// Saving in the background: `set` returns while the disk holds a save, and
// the loop's timers keep their time; changes made meanwhile are written after
// it, the newest once; the store's end writes what is left.
TEST(SettingsStoreBackground, SetNeverWaitsForTheDiskAndTheNewestIsWritten) {
  HeldMedium held;
  MainLoop loop;
  {
    SettingsStore store(held.medium());
    store.saveInBackground(loop.poster());
    int failures = 0;
    store.setSaveFailureHandler([&] { ++failures; });
    EXPECT_TRUE(store.set("b", std::int64_t{1}));
    EXPECT_TRUE(held.writtenNow().empty()) << "set waited for the disk";
    ASSERT_TRUE(held.waitStarted(1));
    // The disk holds the first save: the loop goes on, and so do changes.
    bool fired = false;
    auto timer = loop.after(0.02, [&] { fired = true; });
    ASSERT_TRUE(loop.runUntil([&] { return fired; }, 5));
    EXPECT_TRUE(store.set("b", std::int64_t{2}));
    EXPECT_TRUE(store.set("b", std::int64_t{3}));
    EXPECT_EQ(store.integer("b"), 3);
    EXPECT_TRUE(held.writtenNow().empty());
    held.release();
    store.flush();
    EXPECT_EQ(held.writtenNow(),
              (std::vector<std::string>{"{\"a\":true,\"b\":1}\n", "{\"a\":true,\"b\":3}\n"}));
    EXPECT_TRUE(store.set("c", false));
    loop.runUntil([] { return false; }, 0.05);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(store.lastError());
  }  // the store's end writes the last change
  EXPECT_EQ(held.writtenNow().back(), "{\"a\":true,\"b\":3,\"c\":false}\n");
}

// A disk that holds a save for good (fsync on a hung network home): the
// store's end waits a bounded time, then lets the writer go on alone, which
// writes the last change once the disk lets it.
TEST(SettingsStoreBackground, TheEndLetsAHeldWriterFinishTheLastChangeAlone) {
  HeldMedium held;
  MainLoop loop;
  auto store = std::make_unique<SettingsStore>(held.medium());
  store->saveInBackground(loop.poster(), /*endWaitSeconds=*/0);
  int failures = 0;
  store->setSaveFailureHandler([&] { ++failures; });
  EXPECT_TRUE(store->set("b", std::int64_t{1}));
  ASSERT_TRUE(held.waitStarted(1));
  EXPECT_TRUE(store->set("b", std::int64_t{2}));
  // The end runs on a thread of its own, so that an end that waits for the
  // disk fails the test instead of hanging it (the held save gives up after 5 s).
  std::atomic<bool> ended{false};
  std::thread end([&] {
    store.reset();
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool endedWhileHeld = ended;
  held.release();
  end.join();
  EXPECT_TRUE(endedWhileHeld) << "the store's end waited for the disk";
  ASSERT_TRUE(held.waitWritten(2));
  EXPECT_EQ(held.writtenNow(),
            (std::vector<std::string>{"{\"a\":true,\"b\":1}\n", "{\"a\":true,\"b\":2}\n"}));
  loop.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(failures, 0);
}

TEST(SettingsStoreBackground, AFailedSaveIsReportedOnTheLoopUntilASaveSucceeds) {
  HeldMedium held;
  held.failing = true;
  held.release();
  MainLoop loop;
  SettingsStore store(held.medium());
  store.saveInBackground(loop.poster());
  int failures = 0;
  store.setSaveFailureHandler([&] { ++failures; });
  EXPECT_TRUE(store.set("b", true));
  store.flush();
  EXPECT_EQ(failures, 0) << "reported on the loop, not on the writer thread";
  ASSERT_TRUE(loop.runUntil([&] { return failures == 1; }, 5));
  EXPECT_EQ(store.lastError(), SettingsError::writeFailed);
  EXPECT_EQ(store.boolean("b"), true);  // kept for this run
  {
    std::lock_guard lock(held.mutex);
    held.failing = false;
  }
  EXPECT_TRUE(store.set("c", true));
  store.flush();
  ASSERT_TRUE(loop.runUntil([&] { return !store.lastError(); }, 5));
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(held.writtenNow(), std::vector<std::string>{"{\"a\":true,\"b\":true,\"c\":true}\n"});
}

// The real file, saved in the background: on disk after `flush`, whole.
TEST_F(SettingsStoreFile, SavedInTheBackgroundTheFileHoldsTheNewestChange) {
  MainLoop loop;
  {
    auto store = SettingsStore::openFile(path_);
    store.saveInBackground(loop.poster());
    for (std::int64_t i = 0; i < 50; ++i) ASSERT_TRUE(store.set("counter", i));
    store.flush();
    EXPECT_EQ(read(path_), "{\"counter\":49}\n");
    ASSERT_TRUE(store.set("last", true));
  }
  auto reopened = SettingsStore::openFile(path_);
  EXPECT_EQ(reopened.integer("counter"), 49);
  EXPECT_EQ(reopened.boolean("last"), true);
}

TEST_F(SettingsStoreFile, AKillAtAnyMomentOfASaveLeavesAWholeFile) {
  {
    auto store = SettingsStore::openFile(path_);
    ASSERT_TRUE(store.set("counter", std::int64_t{0}));
  }
  // A child saves as fast as it can with large values; it is killed at varying
  // moments, and every time the file must read as one complete save.
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = SettingsStore::openFile(path_);
      for (std::int64_t i = 1;; ++i) {
        store.set("padding", std::string(64 * 1024, static_cast<char>('a' + i % 26)));
        store.set("counter", i);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto store = SettingsStore::openFile(path_);
    EXPECT_FALSE(store.openProblem()) << store.openProblemDetail();
    EXPECT_TRUE(store.integer("counter").has_value());
    if (auto padding = store.string("padding")) {
      EXPECT_EQ(padding->size(), 64u * 1024);
      EXPECT_EQ(padding->find_first_not_of(padding->front()), std::string::npos);
    }
  }
}

TEST(SettingsStoreSimulated, StartsFromStoredTextAndRecordsSaves) {
  auto store = SettingsStore::simulated(R"({"keepMacAwakeWhileSharing":false})");
  EXPECT_EQ(store.boolean("keepMacAwakeWhileSharing"), false);
  EXPECT_TRUE(store.set("x", 1.5));
  EXPECT_EQ(store.serialized(), "{\"keepMacAwakeWhileSharing\":false,\"x\":1.5}\n");

  auto broken = SettingsStore::simulated("{");
  EXPECT_EQ(broken.openProblem(), SettingsError::corrupt);
  EXPECT_EQ(description(SettingsError::corrupt),
            "The settings file was damaged and has been set aside. Defaults are in use.");
}

TEST(SettingsStoreValues, ValuesWithNoStoredFormAreRefusedWhole) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const SettingValue refused[] = {
      SettingValue(nan),
      SettingValue(-inf),
      SettingValue(SettingDictionary{{"ok", 1.0}, {"bad", nan}}),
      SettingValue(SettingDictionary{{"bad", inf}}),
  };
  auto store = SettingsStore::simulated();
  for (const auto& value : refused) {
    EXPECT_FALSE(store.set("k", value));
    EXPECT_EQ(store.lastError(), SettingsError::writeFailed);
    EXPECT_FALSE(store.value("k"));         // nothing was stored
    EXPECT_TRUE(store.set("other", true));  // later saves still work
    EXPECT_FALSE(store.lastError());
  }
}

TEST_F(SettingsStoreFile, ASymbolicLinkIsWrittenThroughAndKept) {
  fs::create_directories(path_.parent_path());
  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "pivra.json";
  fs::create_symlink(target, path_);  // dangling until the first save
  {
    auto store = SettingsStore::openFile(path_);
    EXPECT_FALSE(store.openProblem());
    EXPECT_TRUE(store.set("a", true));
    EXPECT_TRUE(store.set("b", std::int64_t{2}));
  }
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(target), "{\"a\":true,\"b\":2}\n");
  EXPECT_EQ(SettingsStore::openFile(path_).integer("b"), 2);

  // A damaged target is set aside beside itself; the link stays for the next save.
  std::ofstream(target) << "{broken";
  auto store = SettingsStore::openFile(path_);
  EXPECT_EQ(store.openProblem(), SettingsError::corrupt);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(store.set("c", true));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(target), "{\"c\":true}\n");
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    aside += entry.path().filename().string().rfind("pivra.json.corrupt-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(SettingsStoreFile, StaleTemporaryFilesAreCleanedAtOpen) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);  // a process id nobody holds now
  writeRaw("{\"a\":true}");
  const fs::path folder = path_.parent_path();
  const fs::path stale = folder / ("settings.json.tmp-" + std::to_string(gone));
  const fs::path mine = folder / ("settings.json.tmp-" + std::to_string(::getpid()));
  const fs::path live = folder / "settings.json.tmp-1";  // init: alive, left alone
  const fs::path unrelated = folder / "notes.txt";
  for (const auto& file : {stale, mine, live, unrelated}) std::ofstream(file) << "{\"half";
  auto store = SettingsStore::openFile(path_);
  EXPECT_EQ(store.boolean("a"), true);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(SettingsStoreFile, EachDamagedFileSetAsideKeepsItsOwnName) {
  const std::string texts[] = {"{first", "{second", "{third"};
  for (const auto& text : texts) {
    writeRaw(text);
    EXPECT_EQ(SettingsStore::openFile(path_).openProblem(), SettingsError::corrupt);
  }
  std::multiset<std::string> kept;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    if (entry.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
      kept.insert(read(entry.path()));
    }
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{"{first", "{second", "{third"}));
}

TEST_F(SettingsStoreFile, AFifoAtThePathDoesNotBlockAndIsLeftAlone) {
  fs::create_directories(path_.parent_path());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] {
    auto store = SettingsStore::openFile(path_);
    return std::make_pair(store.openProblem(), store.set("a", true));
  });
  if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the store blocked on the FIFO";
    int unblock = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
    if (unblock >= 0) ::close(unblock);
  }
  auto [problem, saved] = opening.get();
  EXPECT_EQ(problem, SettingsError::unreadable);
  EXPECT_FALSE(saved);
  EXPECT_EQ(fs::status(path_).type(), fs::file_type::fifo);
}

TEST_F(SettingsStoreFile, MembersTheStoreCannotReadAreKeptAsWritten) {
  const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  const std::string members[] = {
      "\"deep\":" + deep,
      R"("huge":1e400)",
      R"("long":123456789012345678901234567890)",
      R"("deepInside":{"$dictionary":{"x":[[[[[[[[[[1]]]]]]]]]]}})",
      R"("text":"\ud800")",           // a lone surrogate
      R"("farDate":{"$date":1e11})",  // beyond what a date holds
  };
  std::string text = "{";
  for (const auto& member : members) text += member + ",";
  text += R"("KivForceJPEG":true})";
  writeRaw(text);
  auto store = SettingsStore::openFile(path_);
  EXPECT_FALSE(store.openProblem()) << store.openProblemDetail();
  EXPECT_EQ(store.boolean("KivForceJPEG"), true);
  EXPECT_FALSE(store.value("huge"));
  EXPECT_FALSE(store.value("farDate"));
  EXPECT_TRUE(store.set("KivStreamMetrics", true));
  const std::string saved = read(path_);
  for (const auto& member : members) EXPECT_NE(saved.find(member), std::string::npos) << member;
  auto again = SettingsStore::openFile(path_);
  EXPECT_FALSE(again.openProblem());
  EXPECT_EQ(again.boolean("KivStreamMetrics"), true);

  // Still refused as a whole: text that is not JSON at all, or nested beyond reason.
  const std::vector<std::string> refused = {
      R"({"a":[1,}])",
      R"({"a":01})",
      "{\"a\":\"x\x01\"}",  // an unescaped control character
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const std::string& bad : refused) {
    writeRaw(bad);
    EXPECT_EQ(SettingsStore::openFile(path_).openProblem(), SettingsError::corrupt)
        << bad.substr(0, 40);
  }
}

// Dates are seconds in a double, which cannot hold every nanosecond: whatever a
// file says, the text a save writes reads back to the same value and saves again
// to the same text.
TEST(SettingsStoreDates, ASavedDateSavesAgainToTheSameText) {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    // Seconds across what a date holds, with fractions of every size.
    const double magnitude = std::ldexp(1.0, static_cast<int>(next() % 34) - 1);
    const double seconds = (static_cast<double>(next()) / 9007199254740992.0 * 2 - 1) * magnitude;
    char text[64];
    std::snprintf(text, sizeof text, R"({"d":{"$date":%.17g}})", seconds);
    const auto first = SettingsStore::simulated(text).serialized();
    const auto second = SettingsStore::simulated(first).serialized();
    ASSERT_EQ(first, second) << text;
  }
}

}  // namespace
}  // namespace kiv
