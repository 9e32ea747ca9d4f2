/*
 * Runs the update controller against a virtual-time loop, simulated settings, scripted fetches and
 * a recorded opener, so that each test decides when a fetch ends and with what. A check starts a
 * fetch, which the script lists in `started`; the test completes it by its index there and then
 * reads the controller's state, the stored dates and the change notices. The index counts the
 * starts of one fixture, cancelled ones included, so a test with several checks has to keep count.
 * Dates come from the loop's wall clock, which tests move to make the daily check due.
 */
#include "app/update/CompanionUpdateController.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/ScriptedUpdateFetches.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Property = CompanionUpdateController::Property;

// The first host is also the host of the check's address and of the downloads in the manifests
// below. The text for a download that could not be opened names it, so a change here has to be
// made in that expectation too.
const UpdateEndpoint kEndpoint{"https://updates.example.test/updates/companion.json",
                               {"updates.example.test", "old.example.test"}};

// Only the build and the download address vary, so two manifests with the same build compare
// equal; tests of kept findings and of unchanged notices rely on that. The version stays 1.2 for
// every build while the fixture has 1.1 installed, so an offer of build 39 or 40 being no update
// shows that the build decides, not the version.
CompanionUpdateManifest manifestWithBuild(std::int64_t build) {
  CompanionUpdateManifest m;
  m.schemaVersion = 1;
  m.bundleIdentifier = "dev.tarnwick.kiv.companion";
  m.version = "1.2";
  m.build = build;
  // Equal to the fixture's system version, 26.1.0, so a manifest is compatible unless a test
  // changes one of the two.
  m.minimumSystemVersion = "26.1";
  m.downloadURL =
      "https://updates.example.test/downloads/Kiv-Companion-1.2-" + std::to_string(build) + ".zip";
  m.releaseNotes = "Fixes.";
  return m;
}

// The controller is declared last and so its reference is dropped first, while the loop, the
// settings and the members its callbacks reach through `this` still exist. Keep it last when
// adding members.
struct Fixture {
  MainLoop loop{MainLoop::Mode::virtualTime};
  SettingsStore settings = SettingsStore::simulated();
  test::ScriptedFetches fetches;
  std::optional<std::vector<int>> systemVersion = std::vector<int>{26, 1, 0};
  std::vector<std::string> opened;
  bool openerSucceeds = true;
  std::vector<Property> changes;
  std::shared_ptr<CompanionUpdateController> controller;

  // The wall clock is set before the controller is made, so no date is taken from an earlier
  // clock. AutomaticRule counts its ages back from the same 1,800,000,000 s; the two numbers must
  // stay equal.
  explicit Fixture(InstalledBuild installed = {"1.1", "40"}) {
    loop.setWallClock(std::chrono::system_clock::time_point(1'800'000'000s));
    make(installed);
  }
  // Can be called again to replace the controller while settings, fetches and recorded changes
  // stay. Tests do so after writing settings, so that the new controller starts with them in
  // place, as after a restart of the program.
  void make(InstalledBuild installed) {
    controller = CompanionUpdateController::make(
        {loop,
         settings,
         fetches.port(),
         [this] { return systemVersion; },
         [this](const std::string& url, std::function<void(bool)> done) {
           opened.push_back(url);
           // The answer arrives through the loop, not inside the call, so a test has to run the
           // loop before it reads the outcome. The success flag is copied when the download is
           // opened; changing it afterwards does not alter an answer already posted.
           loop.post([done, ok = openerSucceeds] { done(ok); });
         },
         kEndpoint,
         {}},
        installed);
    // Attached after construction, so `changes` holds only notices sent by later calls.
    controller->onChange = [this](Property p) { changes.push_back(p); };
  }
  SettingDate now() { return loop.wallNow(); }
};

// The whole text has to be one decimal number, with an optional sign, that fits 64 bits; otherwise
// the build is 0. So "4a" gives 0 rather than 4, and one more than INT64_MAX gives 0 rather than a
// clamped or wrapped value.
TEST(UpdateController, InstalledBuildFromBuildSettings) {
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {"41", 41},
      {"+7", 7},
      {"-3", -3},
      {std::nullopt, 0},
      {"", 0},
      {"+", 0},
      {"4a", 0},
      {" 4", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(buildNumberFromText(text), expected) << text.value_or("(missing)");
  }
  // Without build settings the version shows as a dash and the build counts as 0, so any positive
  // build would be newer.
  Fixture f({std::nullopt, std::nullopt});
  EXPECT_EQ(f.controller->installedVersion(), "\u2014");
  EXPECT_EQ(f.controller->installedBuild(), 0);
}

TEST(UpdateController, OutcomesOfACheck) {
  struct Case {
    const char* what;
    bool userInitiated;
    std::optional<std::int64_t> build;  // absent: the fetch fails
    bool expectUpdate;
    std::optional<std::string_view> expectMessage;
    bool expectChecked;
  };
  // Who asked matters only on failure: the user gets a message, the automatic check says nothing.
  // An automatic check that finds an equal build still sets the "latest" message.
  const Case cases[] = {
      {"user, newer", true, 41, true, std::nullopt, true},
      {"user, equal", true, 40, false, CompanionUpdateController::kLatestMessage, true},
      {"user, older", true, 39, false, CompanionUpdateController::kLatestMessage, true},
      {"user, failure", true, std::nullopt, false, CompanionUpdateController::kCheckFailedMessage,
       false},
      {"automatic, newer", false, 41, true, std::nullopt, true},
      {"automatic, equal", false, 40, false, CompanionUpdateController::kLatestMessage, true},
      {"automatic, failure", false, std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.controller->checkForUpdates(c.userInitiated);
    EXPECT_TRUE(f.controller->isChecking()) << c.what;
    // The attempt is stored when the check starts, before its result is known. A failed check
    // therefore counts as an attempt too, and the daily check waits a full interval after it
    // instead of trying again at once.
    EXPECT_EQ(f.settings.date(CompanionUpdateController::kLastAttemptKey), f.now()) << c.what;
    f.loop.advance(5);
    if (c.build) {
      f.fetches.complete(f.loop, 0, manifestWithBuild(*c.build));
    } else {
      f.fetches.complete(f.loop, 0, UpdateFetchFailure{"offline"});
    }
    EXPECT_FALSE(f.controller->isChecking()) << c.what;
    EXPECT_EQ(f.controller->availableUpdate().has_value(), c.expectUpdate) << c.what;
    EXPECT_EQ(f.controller->message(),
              c.expectMessage ? std::optional<std::string>(*c.expectMessage) : std::nullopt)
        << c.what;
    // Only a successful check sets the checked date, in the controller and in the settings alike.
    // After a failure the two stored dates differ in meaning: there is an attempt but no completed
    // check.
    EXPECT_EQ(f.controller->lastCheckedAt().has_value(), c.expectChecked) << c.what;
    EXPECT_EQ(f.settings.date(CompanionUpdateController::kLastCheckedKey).has_value(),
              c.expectChecked)
        << c.what;
  }
}

TEST(UpdateController, TheUsersRequestDuringTheDailyCheckMakesItTheUsers) {
  Fixture f;
  f.controller->checkAutomaticallyIfDue();
  ASSERT_TRUE(f.controller->isChecking());
  // The second call joins the running fetch but changes whose check it is. The failure below is
  // then reported, although the same failure of a purely automatic check would be silent.
  f.controller->checkForUpdates(true);
  EXPECT_EQ(f.fetches.started.size(), 1u);  // still one fetch
  f.fetches.complete(f.loop, 0, UpdateFetchFailure{"offline"});
  EXPECT_FALSE(f.controller->isChecking());
  EXPECT_EQ(f.controller->message(), std::string(CompanionUpdateController::kCheckFailedMessage));
}

// A proxy that opened no tunnel: the user's check gives its answer; the daily
// check stays silent as for every failure.
TEST(UpdateController, AProxysRefusalIsToldWithItsAnswer) {
  Fixture f;
  const UpdateFetchFailure refused{"the proxy answered",
                                   "HTTP/1.1 407 Proxy Authentication Required"};
  f.controller->checkForUpdates(true);
  f.fetches.complete(f.loop, 0, refused);
  EXPECT_EQ(f.controller->message(),
            "Couldn\u2019t check for updates: the proxy answered \u201cHTTP/1.1 407 Proxy "
            "Authentication Required\u201d. Check the proxy settings and try again.");
  // The user's check stored an attempt, so a whole interval has to pass before the automatic check
  // is due and starts the fetch with index 1.
  f.loop.advance(CompanionUpdateController::kAutomaticInterval);
  f.controller->checkAutomaticallyIfDue();
  ASSERT_TRUE(f.controller->isChecking());
  f.fetches.complete(f.loop, 1, refused);
  // The text of the user's check is gone as well: a silent failure does not leave an older message
  // standing.
  EXPECT_FALSE(f.controller->message());
}

TEST(UpdateController, FailureKeepsAnEarlierFinding) {
  Fixture f;
  f.controller->checkForUpdates(true);
  f.fetches.complete(f.loop, 0, manifestWithBuild(41));
  const auto checkedAt = f.controller->lastCheckedAt();
  // Time passes between the checks so that a date wrongly renewed by the failure would differ from
  // `checkedAt`.
  f.loop.advance(60);
  f.controller->checkForUpdates(true);
  f.fetches.complete(f.loop, 1, UpdateFetchFailure{"timeout"});
  // A failure says nothing about which builds exist, so build 41 is still offered beside the
  // failure message.
  EXPECT_EQ(f.controller->availableUpdate(), manifestWithBuild(41));
  EXPECT_EQ(f.controller->lastCheckedAt(), checkedAt);
  EXPECT_EQ(f.controller->message(), std::string(CompanionUpdateController::kCheckFailedMessage));
  // A later equal build clears the finding.
  f.controller->checkForUpdates(true);
  // Build 40 is the installed one, so this success replaces the earlier finding with none.
  f.fetches.complete(f.loop, 2, manifestWithBuild(40));
  EXPECT_FALSE(f.controller->availableUpdate());
}

TEST(UpdateController, TwoCallsStartOneFetchAndCancelDropsTheLateResult) {
  Fixture f;
  f.controller->checkForUpdates(true);
  f.controller->checkForUpdates(true);
  ASSERT_EQ(f.fetches.started.size(), 1u);

  f.controller->cancelCheck();
  EXPECT_FALSE(f.controller->isChecking());
  // Cancelling reaches the fetch itself and does not merely ignore its result.
  EXPECT_TRUE(f.fetches.started[0]->cancelled);
  f.controller->checkForUpdates(true);
  ASSERT_EQ(f.fetches.started.size(), 2u);
  // The new check's result comes first, the cancelled one's last.
  f.fetches.complete(f.loop, 1, manifestWithBuild(40));
  // The scripted fetch still delivers after being cancelled. Build 99 is newer than 40, so it
  // would show up as an update if a result were matched to whichever check came last instead of to
  // its own.
  f.fetches.complete(f.loop, 0, manifestWithBuild(99));
  EXPECT_FALSE(f.controller->availableUpdate());
  EXPECT_EQ(f.controller->message(), std::string(CompanionUpdateController::kLatestMessage));

  // A cancelled check's failure says nothing either.
  f.controller->checkForUpdates(true);
  f.controller->cancelCheck();
  f.fetches.complete(f.loop, 2, UpdateFetchFailure{"cancelled"});
  // The check was the user's, whose failures are otherwise told. The "latest" message of the check
  // before it is gone too.
  EXPECT_FALSE(f.controller->message());
  EXPECT_FALSE(f.controller->isChecking());
}

// An automatic check is due when the switch is on and the last attempt is at least 86,400 s old. A
// missing attempt, a value that is no date and a date in the future count as due; otherwise a
// clock set back could hold the check off until that date had passed.
TEST(UpdateController, AutomaticRule) {
  struct Case {
    const char* what;
    bool automatic;
    std::optional<SettingValue> lastAttempt;  // relative to now via lambda below
    bool expectCheck;
  };
  // Gives the date that many seconds before the fixture's start; a negative age lies ahead, so
  // at(-10) is ten seconds in the future.
  const auto at = [](double secondsAgo) -> SettingValue {
    return std::chrono::system_clock::time_point(1'800'000'000s) -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(secondsAgo));
  };
  const Case cases[] = {
      {"off", false, std::nullopt, false},
      {"no attempt", true, std::nullopt, true},
      {"not a date", true, SettingValue(std::string("yesterday")), true},
      {"86,399 s ago", true, at(86'399), false},
      {"86,400 s ago", true, at(86'400), true},
      {"just now", true, at(0), false},
      {"in the future", true, at(-10), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.settings.set(CompanionUpdateController::kAutomaticKey, c.automatic);
    if (c.lastAttempt) f.settings.set(CompanionUpdateController::kLastAttemptKey, *c.lastAttempt);
    // Made anew so that the controller finds the switch and the attempt already stored, as at a
    // start of the program.
    f.make({"1.1", "40"});
    f.controller->checkAutomaticallyIfDue();
    EXPECT_EQ(f.fetches.started.size(), c.expectCheck ? 1u : 0u) << c.what;
  }
  // While a check runs, nothing more starts.
  Fixture running;
  running.controller->checkForUpdates(true);
  running.controller->checkAutomaticallyIfDue();
  EXPECT_EQ(running.fetches.started.size(), 1u);
}

TEST(UpdateController, SwitchingAutomaticChecks) {
  Fixture f;
  f.settings.set(CompanionUpdateController::kAutomaticKey, false);
  f.make({"1.1", "40"});
  EXPECT_FALSE(f.controller->checksAutomatically());

  f.controller->setChecksAutomatically(false);  // unchanged: stored, no notice
  EXPECT_TRUE(f.changes.empty());
  EXPECT_EQ(f.settings.boolean(CompanionUpdateController::kAutomaticKey), false);

  f.controller->setChecksAutomatically(true);  // no attempt yet: checks at once
  EXPECT_EQ(f.settings.boolean(CompanionUpdateController::kAutomaticKey), true);
  EXPECT_EQ(f.fetches.started.size(), 1u);
  // Ends the fetch; while it ran, no further check could start and the next expectation would
  // prove nothing.
  f.fetches.complete(f.loop, 0, manifestWithBuild(40));

  f.controller->setChecksAutomatically(false);
  f.controller->setChecksAutomatically(true);  // attempt within the day: nothing
  EXPECT_EQ(f.fetches.started.size(), 1u);
  // The wall clock has not moved since the attempt, so this is exactly 86,400 s after it, the
  // first moment that counts as due.
  f.loop.setWallClock(f.now() + 86'400s);
  f.controller->setChecksAutomatically(true);  // unchanged, but due: checks
  EXPECT_EQ(f.fetches.started.size(), 2u);
}

TEST(UpdateController, NoticesOnlyOnChange) {
  Fixture f;
  f.controller->checkForUpdates(false);
  f.fetches.complete(f.loop, 0, manifestWithBuild(41));
  // The end of checking is announced last, so a listener that waits for it finds the update and
  // the date already set. The message stays absent throughout and sends no notice.
  EXPECT_EQ(f.changes, (std::vector<Property>{Property::isChecking, Property::availableUpdate,
                                              Property::lastCheckedAt, Property::isChecking}));
  f.changes.clear();
  f.controller->checkForUpdates(false);
  // The finding and the date equal the stored ones, so only the start and the end of checking are
  // announced. Had the clock moved in between, the checked date would be announced as well.
  f.fetches.complete(f.loop, 1, manifestWithBuild(41));  // same manifest, same wall date
  EXPECT_EQ(f.changes, (std::vector<Property>{Property::isChecking, Property::isChecking}));
}

TEST(UpdateController, OwnerDroppingTheControllerInsideAHandler) {
  Fixture f;
  // The notice of the update comes before those of the date and of the end of checking, so the
  // owner lets go in the middle of the completion. The controller has to stay alive until its own
  // call returns, the running handler included.
  f.controller->onChange = [&](Property p) {
    if (p == Property::availableUpdate) f.controller.reset();
  };
  f.controller->checkForUpdates(true);
  f.fetches.complete(f.loop, 0, manifestWithBuild(41));
  EXPECT_FALSE(f.controller);
  // Runs whatever is still queued now that the owner has no controller; nothing there may rely on
  // one.
  f.loop.runUntilIdle();
}

TEST(UpdateController, CompatibilityAndOpeningTheDownload) {
  struct Case {
    const char* minimum;
    std::optional<std::vector<int>> system;
    bool compatible;
  };
  // Versions are compared part by part: 26.0.5 is below 26.1 because 0 is less than 1 in the
  // second place, whatever the third holds.
  const Case cases[] = {
      {"26.1", std::vector<int>{26, 1, 0}, true},
      {"26.1", std::vector<int>{26, 2, 0}, true},
      {"26.1", std::vector<int>{26, 0, 5}, false},
      // A system whose version cannot be read (a rolling release) is not held back.
      {"26.1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set after the controller was made; this works because the callback reads the field at each
    // call.
    f.systemVersion = c.system;
    f.controller->checkForUpdates(true);
    auto manifest = manifestWithBuild(41);
    manifest.minimumSystemVersion = c.minimum;
    f.fetches.complete(f.loop, 0, manifest);
    EXPECT_EQ(f.controller->isUpdateCompatible(), c.compatible) << c.minimum;
    f.controller->openDownload();
    f.loop.runUntilIdle();
    // For an incompatible update openDownload does nothing, so the opener is never asked.
    EXPECT_EQ(f.opened.size(), c.compatible ? 1u : 0u);
  }

  Fixture none;
  none.controller->openDownload();  // nothing available
  EXPECT_TRUE(none.opened.empty());
  EXPECT_EQ(none.controller->requirementText(), "");

  Fixture fails;
  fails.openerSucceeds = false;
  fails.controller->checkForUpdates(true);
  fails.fetches.complete(fails.loop, 0, manifestWithBuild(41));
  fails.controller->openDownload();
  // The opener's refusal is delivered here; before that the message could not be there.
  fails.loop.runUntilIdle();
  ASSERT_EQ(fails.opened.size(), 1u);
  EXPECT_EQ(fails.opened[0], "https://updates.example.test/downloads/Kiv-Companion-1.2-41.zip");
  EXPECT_EQ(fails.controller->message(),
            "Couldn\u2019t open the download. Visit updates.example.test to get the update.");
}

// A system at 12.0.0 is below the required 26.1, so there is a requirement to show. An empty name
// and an absent name callback both fall back to "Linux".
TEST(UpdateController, RequirementNamesTheRunningSystem) {
  struct Case {
    std::function<std::string()> name;
    const char* expected;
  };
  const Case cases[] = {
      {[] { return std::string("Debian GNU/Linux"); }, "Requires Debian GNU/Linux 26.1 or later."},
      {[] { return std::string(); }, "Requires Linux 26.1 or later."},
      {nullptr, "Requires Linux 26.1 or later."},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Replaces the fixture's controller to supply another name callback. The opener is left empty,
    // so this controller must not be used to open a download.
    f.controller = CompanionUpdateController::make({f.loop,
                                                    f.settings,
                                                    f.fetches.port(),
                                                    [] {
                                                      return std::vector<int>{12, 0, 0};
                                                    },
                                                    {},
                                                    kEndpoint,
                                                    c.name},
                                                   {"1.1", "40"});
    f.controller->checkForUpdates(true);
    f.fetches.complete(f.loop, 0, manifestWithBuild(41));
    EXPECT_FALSE(f.controller->isUpdateCompatible());
    EXPECT_EQ(f.controller->requirementText(), c.expected);
  }
}

TEST(UpdateController, WithoutAnUpdateHostNothingIsAsked) {
  // Empty, or a name under .invalid (which never resolves): neither the user's
  // check nor the daily one starts a fetch or records an attempt.
  for (const UpdateEndpoint& endpoint :
       {UpdateEndpoint{"", {"", ""}},
        UpdateEndpoint{"https://updates.pivra.invalid/updates/companion.json",
                       {"updates.pivra.invalid", "downloads.pivra.invalid"}}}) {
    Fixture f;
    f.controller = CompanionUpdateController::make({f.loop,
                                                    f.settings,
                                                    f.fetches.port(),
                                                    [] {
                                                      return std::vector<int>{26, 1, 0};
                                                    },
                                                    {},
                                                    endpoint,
                                                    {}},
                                                   {"1.1", "40"});
    EXPECT_FALSE(endpoint.configured());
    f.controller->checkAutomaticallyIfDue();
    // Switching automatic checks on normally checks at once when no attempt is stored; without a
    // host it stays silent like the daily check.
    f.controller->setChecksAutomatically(true);
    EXPECT_FALSE(f.controller->message());
    // Only the user's own request is answered, with a message that no update host is set.
    f.controller->checkForUpdates(true);
    EXPECT_TRUE(f.fetches.started.empty());
    EXPECT_FALSE(f.controller->isChecking());
    EXPECT_FALSE(f.settings.date(CompanionUpdateController::kLastAttemptKey));
    EXPECT_EQ(f.controller->message(),
              std::string(CompanionUpdateController::kNoUpdateHostMessage));
  }
  // The counterpart: the endpoint used by the other tests does count as configured, so their
  // fetches can start.
  EXPECT_TRUE(kEndpoint.configured());
}

// Names under .invalid compared as DNS compares them: letter case aside, and with
// or without the root's trailing dot.
TEST(UpdateController, AnInvalidHostIsFoundAsDnsFindsIt) {
  struct Case {
    const char* host;
    bool configured;
  };
  // The last label decides, and one trailing dot is dropped first. "updates.notinvalid" merely
  // ends in the same letters and "updates.invalid.example.test" has the label in the middle, so
  // both count as configured.
  const Case cases[] = {
      {"updates.pivra.invalid", false},
      {"updates.pivra.INVALID", false},
      {"updates.pivra.Invalid.", false},
      {"updates.pivra.invalid.", false},
      {"invalid", false},
      {"INVALID.", false},
      {"updates.pivra.test", true},
      {"updates.pivra.test.", true},
      {"updates.notinvalid", true},
      {"updates.invalid.example.test", true},
      {"updates.pivra.invalid..", true},  // not a DNS name: asked, and it fails there
  };
  for (const auto& c : cases) {
    const std::string host = c.host;
    // The second host is empty in every case, so the rows expected to be configured also show that
    // an empty second host does not switch checks off.
    const UpdateEndpoint endpoint{"https://" + host + "/updates/companion.json", {host, ""}};
    EXPECT_EQ(endpoint.configured(), c.configured) << c.host;
  }
}

}  // namespace
}  // namespace kiv
