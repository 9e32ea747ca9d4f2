/*
 * Checks how AppCatalog turns desktop entries on disk into application records, and how it shares,
 * ages and drops the scan behind them. The first tests call the static scan directly and compare
 * the order of its result; the rest go through a catalog from AppCatalog::make. There a request
 * starts a scan on a worker, whose result is posted to the loop, so a test has to run the loop
 * before it looks at the records. The fixture hands the catalog the loop's virtual clock, so
 * advancing the loop ages the records without real waiting.
 */
#include "input/AppCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/loop/MainLoop.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/LoopPoster.h"

namespace kiv {
namespace {

using Ids = std::vector<std::string>;

// Keeps the order of the scan, so comparing the result also checks precedence and who comes first.
Ids idsOf(const std::vector<InstalledAppRecord>& records) {
  Ids ids;
  for (const auto& record : records) ids.push_back(record.app.bundleID);
  return ids;
}

// Comes out in key order, whatever order the scan met the entries in.
Ids idsOf(const std::map<std::string, InstalledAppRecord>& records) {
  Ids ids;
  for (const auto& [id, record] : records) ids.push_back(id);
  return ids;
}

TEST(AppCatalogScan, KeepsValidEntriesFirstFilePerID) {
  test::DesktopFixture tree;
  tree.program("app");
  // Three data directories, numbered 0 to 2 by the first argument of entry(); a lower number wins
  // when two hold the same ID.
  auto env = tree.environment(3);
  tree.entry(0, "org.example.Edit.desktop", "User Edit");
  tree.entry(1, "org.example.Edit.desktop", "System Edit");  // shadowed by the user's copy
  tree.entry(0, "org.example.Gone.desktop", "Removed", "Hidden=true\n");
  tree.entry(2, "org.example.Gone.desktop", "System Gone");  // hidden by the user's copy
  // A subdirectory becomes part of the ID, with a dash for the slash:
  // gnome/org.example.Maps.desktop is expected as gnome-org.example.Maps.desktop.
  tree.entry(1, "gnome/org.example.Maps.desktop", "Maps");
  tree.entry(1, "under_score.desktop", "Not a bundle identifier");
  tree.entry(1, "nodisplay.desktop", "Helper", "NoDisplay=true\n");
  tree.entry(1, "long.desktop", std::string(161, 'x'));  // over 160 UTF-16 units: dropped
  // The file holds a backslash and a "t"; the entry format's escape turns them into a real tab
  // when the name is read.
  tree.entry(1, "control.desktop", "Tab\\there");        // a control character: dropped
  tree.entry(2, "org.example.Later.desktop", "Later");

  auto records = AppCatalog::scan(env, {}, {});
  EXPECT_EQ(idsOf(records), (Ids{"org.example.Edit.desktop", "gnome-org.example.Maps.desktop",
                                 "org.example.Later.desktop"}));
  EXPECT_EQ(records[0].app.name, "User Edit");
  EXPECT_EQ(records[0].path, tree.path("data0/applications/org.example.Edit.desktop"));
  EXPECT_EQ(records[1].app, (KivInstalledApp{"gnome-org.example.Maps.desktop", "Maps"}));
}

TEST(AppCatalogScan, RunningApplicationsComeFirstWithinTheLimits) {
  test::DesktopFixture tree;
  tree.program("app");
  auto env = tree.environment();
  tree.entry(0, "a.desktop", "A");
  tree.entry(0, "b.desktop", "B", "StartupWMClass=BeeWindow\n");
  tree.entry(0, "firefox-esr.desktop", "Firefox");
  tree.entry(0, "org.gnome.Nautilus.desktop", "Files");

  struct Case {
    const char* what;
    RunningApplication running;
    std::string first;
  };
  // The first string is an application ID, the other two are window class names. "Firefox-esr"
  // matches no ID as written, but lower-cased and with ".desktop" added it is firefox-esr.desktop.
  // Without a match the usual order stands, which begins with a.desktop.
  const Case cases[] = {
      {"GTK application ID",
       {"org.gnome.Nautilus", "Org.gnome.Nautilus", "x"},
       "org.gnome.Nautilus.desktop"},
      {"StartupWMClass", {"", "BeeWindow", "bee"}, "b.desktop"},
      {"WM_CLASS as ID, lower-cased", {"", "Firefox-esr", "Navigator"}, "firefox-esr.desktop"},
      {"no match", {"", "Unknown", "unknown"}, "a.desktop"},
  };
  for (const auto& c : cases) {
    auto records = AppCatalog::scan(env, {c.running}, {});
    // Still four: the matched application is moved to the front, not listed a second time. This
    // has to stop the test, as front() of an empty vector is undefined.
    ASSERT_EQ(records.size(), 4u) << c.what;
    EXPECT_EQ(records.front().app.bundleID, c.first) << c.what;
  }

  // With room for one record, a running application takes it; running
  // applications past the 512th are not looked at.
  AppCatalog::Limits one;
  one.maxRecords = 1;
  // 511 unknown applications put BeeWindow at place 512, the last one looked at. The insertion
  // below pushes it to 513, so the single record falls back to a.desktop.
  std::vector<RunningApplication> running(511, RunningApplication{"", "Unknown", ""});
  running.push_back({"", "BeeWindow", ""});
  EXPECT_EQ(idsOf(AppCatalog::scan(env, running, {}, one)), Ids{"b.desktop"});
  running.insert(running.begin(), RunningApplication{"", "Unknown", ""});
  EXPECT_EQ(idsOf(AppCatalog::scan(env, running, {}, one)), Ids{"a.desktop"});

  // The visit limit stops the walk: only what was met before it counts.
  AppCatalog::Limits visits;
  visits.walk.maxVisited = 2;
  EXPECT_EQ(idsOf(AppCatalog::scan(env, {}, {}, visits)), (Ids{"a.desktop", "b.desktop"}));
  // The third argument tells the scan to stop; true from the start leaves no records.
  EXPECT_TRUE(AppCatalog::scan(env, {}, [] { return true; }).empty());
}

TEST(AppCatalog, SortsByCollationWithNumbersThenByID) {
  test::DesktopFixture tree;
  // No scan is started here, so the providers can be empty and the clock can stand still.
  auto catalog = AppCatalog::make(tree.environment(), {}, {}, [] { return 0.0; });
  std::vector<KivInstalledApp> apps = {
      {"z.desktop", "Editor 10"}, {"y.desktop", "editor 2"}, {"c.desktop", "Écran"},
      {"b.desktop", "Same"},      {"a.desktop", "Same"},     {"x.desktop", "Editor 2"},
      {"d.desktop", "ecran"},
  };
  std::sort(apps.begin(), apps.end(),
            [&](const auto& a, const auto& b) { return catalog->sortsBefore(a, b); });
  Ids order;
  for (const auto& app : apps) order.push_back(app.bundleID);
  // Accents and case decide only between names otherwise equal: "ecran" before "Écran", "editor 2"
  // before "Editor 2". Digits compare as numbers, so 2 comes before 10, and the two "Same" fall
  // back to their IDs, a before b.
  EXPECT_EQ(order, (Ids{"d.desktop", "c.desktop", "y.desktop", "x.desktop", "z.desktop",
                        "a.desktop", "b.desktop"}));
  // std::sort needs an order in which nothing comes before itself.
  EXPECT_FALSE(catalog->sortsBefore(apps[5], apps[5]));  // equal identifiers
}

class AppCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.program("app");
    tree.entry(0, "one.desktop", "One");
    tree.entry(0, "two.desktop", "Two");
    catalog = AppCatalog::make(
        tree.environment(),
        [this] {
          // The catalog asks for the running applications once per scan, as it starts, so this
          // counts scans.
          ++scans;
          return std::vector<RunningApplication>{};
        },
        poster.post(), [this] { return loop.uptime(); });
  }

  // Runs the loop until `done` is set (the worker posts its result).
  void waitFor(const bool& done) {
    // `done` is a reference, so the lambda sees the callback's change. A failed ASSERT here
    // returns from waitFor alone; the calling test goes on.
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 10.0));
  }

  // Members are destroyed from the last to the first: the fixture lets go of the catalog before
  // the poster and the loop that its callbacks use.
  test::DesktopFixture tree;
  MainLoop loop{MainLoop::Mode::virtualTime};
  test::LoopPoster poster{loop};
  int scans = 0;
  std::shared_ptr<AppCatalog> catalog;
};

TEST_F(AppCatalogTest, OneSharedScanFreshForThirtySeconds) {
  int finished = 0;
  catalog->installedApps([&] { ++finished; });
  // Joins the scan already running: both callbacks are answered, yet the count stays at 1.
  catalog->installedApps([&] { ++finished; });
  EXPECT_EQ(scans, 1);
  EXPECT_TRUE(catalog->scanning());
  ASSERT_TRUE(loop.runUntil([&] { return finished == 2; }, 10.0));
  EXPECT_EQ(idsOf(catalog->records()), (Ids{"one.desktop", "two.desktop"}));
  EXPECT_FALSE(catalog->scanning());

  tree.entry(0, "three.desktop", "Three");
  loop.advance(29.9);
  bool fresh = false;
  catalog->installedApps([&] { fresh = true; });
  EXPECT_TRUE(fresh);  // answered at once, no scan
  EXPECT_EQ(scans, 1);

  // 29.9 + 0.2 = 30.1 seconds since the scan, just past the limit.
  loop.advance(0.2);
  bool rescanned = false;
  catalog->installedApps([&] { rescanned = true; });
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(catalog->records().size(), 2u);  // the old records stay readable meanwhile
  waitFor(rescanned);
  EXPECT_EQ(catalog->records().size(), 3u);
}

TEST_F(AppCatalogTest, InvalidateDiscardsARunningScan) {
  bool finished = false;
  catalog->installedApps([&] { finished = true; });
  catalog->invalidate();
  EXPECT_FALSE(catalog->scanning());
  waitFor(finished);  // the waiter goes on, with nothing stored
  EXPECT_TRUE(catalog->records().empty());
  // Zero means nothing counts as fresh, so the next request must scan again.
  EXPECT_EQ(catalog->expiresAt(), 0);

  bool again = false;
  catalog->installedApps([&] { again = true; });
  EXPECT_EQ(scans, 2);
  waitFor(again);
  EXPECT_EQ(catalog->records().size(), 2u);
}

TEST_F(AppCatalogTest, RecordIsConfirmedOnDisk) {
  std::optional<InstalledAppRecord> found;
  bool done = false;
  // Both results are cleared first; a `done` left over from the previous lookup would end the wait
  // at once and show the old record.
  auto lookUp = [&](std::string id) {
    done = false;
    found.reset();
    catalog->record(id, [&](std::optional<InstalledAppRecord> record) {
      found = std::move(record);
      done = true;
    });
    waitFor(done);
  };
  lookUp("one.desktop");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->app.name, "One");

  tree.entry(0, "one.desktop", "One renamed");
  lookUp("one.desktop");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->app.name, "One renamed");
  EXPECT_EQ(catalog->records().at("one.desktop").app.name, "One");  // not stored

  tree.entry(0, "one.desktop", "One", "Hidden=true\n");
  lookUp("one.desktop");
  EXPECT_FALSE(found) << "hidden since the scan";
  std::filesystem::remove(tree.path("data0/applications/two.desktop"));
  lookUp("two.desktop");
  EXPECT_FALSE(found) << "deleted since the scan";
  lookUp("unknown.desktop");
  EXPECT_FALSE(found);
  // Five lookups, one scan: confirming a record reads its entry again without a rescan, and an
  // unknown ID does not start one either.
  EXPECT_EQ(scans, 1);

  bool invalid = false;
  catalog->record("bad id", [&](auto record) { invalid = !record; });
  EXPECT_TRUE(invalid);  // at once, without a scan
  EXPECT_EQ(scans, 1);
}

TEST_F(AppCatalogTest, AWaiterMayDropTheCatalog) {
  bool second = false;
  // Releases the test's reference from inside the catalog's own callback, with a second waiter
  // still to be called.
  catalog->installedApps([&] { catalog.reset(); });
  catalog->installedApps([&] { second = true; });
  waitFor(second);  // the catalog stayed alive until every waiter ran

  // A catalog dropped while its worker runs: the late result finds nobody.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  auto post = [posted, inner = poster.post()](std::function<void()> fn) {
    // The result is queued before the flag is set, so once the flag shows true, runUntilIdle()
    // below is sure to find it.
    inner(std::move(fn));
    posted->store(true);
  };
  catalog = AppCatalog::make(tree.environment(), {}, post, [] { return 0.0; });
  bool called = false;
  catalog->installedApps([&] { called = true; });
  catalog.reset();
  ASSERT_TRUE(loop.runUntil([&] { return posted->load(); }, 10.0));
  // Gives the late result its turn; without this, `called` would be false merely because nothing
  // had run yet.
  loop.runUntilIdle();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kiv
