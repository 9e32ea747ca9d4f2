// Sleep, wake, session, lock, power assertions and the login item of the
// companion session, on the simulated platform in virtual time.

#include <gtest/gtest.h>

#include <algorithm>

#include "SimulatedPlatform.h"
#include "session/CompanionModel.h"
#include "session/LinuxSystemEvents.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;
using Property = CompanionModel::Property;

// Launches a model in its constructor, so anything a case needs at launch cannot be set through
// this fixture. The run until idle finishes the work the launch queued before a test begins. The
// callback captures this fixture's address, so a fixture must not be copied or moved. The platform
// is declared before the model and is therefore destroyed after it, because the model works
// through it to the end.
struct SleepFixture {
  SleepFixture() {
    model = CompanionModel::make(sim.platform());
    model->onChange = [this](Property property) { changes.push_back(property); };
    sim.loop.runUntilIdle();
  }
  // What the system holds once every answer has come.
  std::vector<std::string> held() {
    // Power answers arrive through the loop, so reading the state without draining it first would
    // miss assertions still being taken or released.
    sim.loop.runUntilIdle();
    std::vector<std::string> types;
    for (const auto& [id, assertion] : sim.power.state().held) types.push_back(assertion.type);
    // Sorted, so the result does not depend on the order of the requests. Expected lists have to
    // be written in the same order, the display before the system.
    std::sort(types.begin(), types.end());
    return types;
  }
  // Looks through the whole log since launch, so a negative check also covers what the test's own
  // preparation recorded.
  bool recorded(ConnectionEvent event) const {
    const auto& log = model->diagnosticEvents();
    return std::any_of(log.begin(), log.end(), [event](const auto& e) { return e.event == event; });
  }
  SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  std::vector<Property> changes;
};

const std::string kSystem(kPreventUserIdleSystemSleep);
const std::string kDisplay(kPreventUserIdleDisplaySleep);

// Each case reaches its state through the setters and system events, then compares the complete
// set of held assertions, so one too many fails as surely as one missing.
TEST(CompanionPower, AssertionsFollowTheSettingSharingThePhoneSleepAndSession) {
  struct Case {
    const char* name;
    bool keepsAwake, requested, listening, phone, asleep, sessionResigned;
    std::vector<std::string> held;
  };
  // The system assertion needs the request, not a listener: waiting for the network already takes
  // it. A phone adds the display assertion. Sleep drops the system one and leaves the display one,
  // while a resigned session or the setting switched off leaves nothing.
  const Case cases[] = {
      {"idle", true, false, false, false, false, false, {}},
      {"waiting for the network", true, true, false, false, false, false, {kSystem}},
      {"listening", true, true, true, false, false, false, {kSystem}},
      {"phone watching", true, true, true, true, false, false, {kDisplay, kSystem}},
      {"setting off", false, true, true, true, false, false, {}},
      {"asleep with a phone", true, true, true, true, true, false, {kDisplay}},
      {"session inactive", true, true, true, false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SleepFixture f;
    auto& m = *f.model;
    m.setKeepsAwake(c.keepsAwake);
    m.setSharingRequested(c.requested);
    m.setIsSharing(c.listening);
    // The client's name is what makes a phone count as connected here; no channel is needed.
    if (c.phone) m.setClientName("Test iPhone");
    if (c.asleep) f.sim.systemEvents.fire(SystemEvent::willSleep);
    if (c.sessionResigned) f.sim.systemEvents.fire(SystemEvent::sessionDidResignActive);
    EXPECT_EQ(f.held(), c.held);
    EXPECT_TRUE(f.sim.power.state().strayReleases.empty());
  }
}

// Walks one model through refusal, repetition, the phone leaving and sleep. The steps build on
// each other, so their order matters.
TEST(CompanionPower, SwitchingOffReleasesBothAndTheSameValueStillReevaluates) {
  SleepFixture f;
  auto& m = *f.model;
  m.setSharingRequested(true);
  m.setIsSharing(true);
  m.setClientName("Test iPhone");
  ASSERT_EQ(f.held().size(), 2u);
  m.setKeepsAwake(false);
  EXPECT_TRUE(f.held().empty());
  // A missing key reads as true here and fails too, so the check proves that false was really
  // written.
  EXPECT_FALSE(f.sim.settings.boolean(std::string(CompanionModel::kKeepAwakeKey)).value_or(true));

  // A refused assertion is asked for again by the next assignment, even of
  // the same value, which notifies nobody.
  f.sim.power.state().refuseNext = 1;
  // The single refusal hits the system assertion, which leaves the display one held. The failed
  // request is not repeated by running the loop, as the next check shows.
  m.setKeepsAwake(true);
  EXPECT_EQ(f.held(), std::vector<std::string>{kDisplay});
  f.changes.clear();
  // The value is already true, so an early return for equal values in the setter would leave the
  // computer without its system assertion.
  m.setKeepsAwake(true);
  EXPECT_EQ(f.held(), (std::vector<std::string>{kDisplay, kSystem}));
  EXPECT_TRUE(f.changes.empty());

  // The phone leaves: the display goes, the computer stays awake.
  m.setClientName(std::nullopt);
  EXPECT_EQ(f.held(), std::vector<std::string>{kSystem});
  // Wake takes the system assertion again.
  f.sim.systemEvents.fire(SystemEvent::willSleep);
  // Empty rather than display only, because the phone has left by now; with a phone the display
  // assertion would have stayed.
  EXPECT_TRUE(f.held().empty());
  f.sim.systemEvents.fire(SystemEvent::didWake);
  EXPECT_EQ(f.held(), std::vector<std::string>{kSystem});
}

// The shown switch follows the desktop's state, not the user's wish. A failed change therefore
// leaves it where it was and adds a message, and the next change that succeeds clears the message.
TEST(CompanionLoginItem, SwitchShowsTheDesktopsAnswerAndFailuresWithTheirReason) {
  SleepFixture f;
  f.sim.loginItemRegistered = true;
  auto& m = *f.model;
  m.refreshLoginItemStatus();
  EXPECT_TRUE(m.opensAtLogin());

  // The failure stays in force until it is reset, so each change made in between is refused with
  // this reason.
  f.sim.loginItemFailure = "Permission denied";
  m.changeOpensAtLogin(false);
  EXPECT_EQ(m.loginItemMessage(),
            "Couldn’t remove Pivra Companion from the autostart folder: Permission denied");
  EXPECT_TRUE(m.opensAtLogin());  // still what the desktop says

  f.sim.loginItemFailure.reset();
  m.changeOpensAtLogin(false);
  EXPECT_EQ(m.loginItemMessage(), std::nullopt);
  EXPECT_FALSE(m.opensAtLogin());

  // The opposite direction has its own wording, and here the switch has to stay off after the
  // refusal.
  f.sim.loginItemFailure = "Read-only file system";
  m.changeOpensAtLogin(true);
  EXPECT_EQ(m.loginItemMessage(),
            "Couldn’t add Pivra Companion to the autostart folder: Read-only file system");
  EXPECT_FALSE(m.opensAtLogin());
  f.sim.loginItemFailure.reset();
  m.changeOpensAtLogin(true);
  EXPECT_TRUE(m.opensAtLogin());
  EXPECT_FALSE(m.loginItemNeedsApproval());
  EXPECT_EQ(m.loginItemMessage(), std::nullopt);
}

// The fixture is not used because the registration must be in place before the model is made. The
// loop is not run either: the state is read while making it.
TEST(CompanionLoginItem, LaunchReadsTheLoginItem) {
  SimulatedPlatform sim;
  sim.loginItemRegistered = true;
  auto model = CompanionModel::make(sim.platform());
  EXPECT_TRUE(model->opensAtLogin());
}

// Follows one sleep and wake for each combination. The request decides whether sharing is paused;
// keeping awake and a listener together decide which explanation is shown.
TEST(CompanionSleep, WillSleepPausesAccordingToSettingAndListener) {
  struct Case {
    const char* name;
    bool requested, keepsAwake, listening;
    bool paused;
    const char* status;
  };
  // Only the second row promises that sharing resumes once the computer wakes, since it has both
  // the setting and a listener. Lacking either gives the text about resuming in this user session.
  const Case cases[] = {
      {"not sharing", false, true, true, false, "Sharing is off."},
      {"keeps awake, listening", true, true, true, true,
       "This computer is asleep. Sharing resumes once it wakes; your paired iPhone can’t wake it."},
      {"setting off", true, false, true, true,
       "Sharing paused while this computer sleeps. It will resume after waking in this user "
       "session."},
      {"listener down", true, true, false, true,
       "Sharing paused while this computer sleeps. It will resume after waking in this user "
       "session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SleepFixture f;
    auto& m = *f.model;
    m.setKeepsAwake(c.keepsAwake);
    m.setSharingRequested(c.requested);
    m.setIsSharing(c.listening);
    f.sim.systemEvents.fire(SystemEvent::willSleep);
    EXPECT_TRUE(m.isSystemSleeping());
    EXPECT_TRUE(f.recorded(ConnectionEvent::sleeping));
    EXPECT_EQ(m.isPausedForSleep(), c.paused);
    EXPECT_EQ(m.status(), c.status);
    EXPECT_EQ(f.sim.systemEvents.sleepHolds, 0) << "the computer must be let go to sleep";

    f.sim.systemEvents.fire(SystemEvent::didWake);
    EXPECT_FALSE(m.isSystemSleeping());
    EXPECT_TRUE(f.recorded(ConnectionEvent::waking));
    // A paused session announces that it is coming back, while one that was not sharing must keep
    // its old status through the wake.
    if (c.paused)
      EXPECT_EQ(m.status(), "Waking the display and local connection…");
    else
      EXPECT_EQ(m.status(), c.status);
  }
}

// The system's answer is optional: no answer counts as being on the console, so a platform that
// cannot tell does not block sharing. A resigned session outweighs even a yes.
TEST(CompanionSleep, ConsoleTestCombinesTheSessionAndWhatTheSystemSays) {
  struct Case {
    bool resigned;
    std::optional<bool> system;
    bool onConsole;
  };
  for (const auto& c :
       {Case{false, std::nullopt, true}, Case{false, true, true}, Case{false, false, false},
        Case{true, std::nullopt, false}, Case{true, true, false}}) {
    SleepFixture f;
    f.sim.systemEvents.onConsole = c.system;
    if (c.resigned) f.sim.systemEvents.fire(SystemEvent::sessionDidResignActive);
    EXPECT_EQ(f.model->isSessionOnConsole(), c.onConsole);
  }
}

// Sharing is requested, so the console is the sole reason for not pausing. The sleep hold must
// still be given back on this path, or the computer would be kept from sleeping.
TEST(CompanionSleep, SleepOffTheConsoleDoesNotPause) {
  SleepFixture f;
  f.sim.systemEvents.onConsole = false;
  f.model->setSharingRequested(true);
  f.sim.systemEvents.fire(SystemEvent::willSleep);
  EXPECT_FALSE(f.model->isPausedForSleep());
  EXPECT_EQ(f.sim.systemEvents.sleepHolds, 0);
}

TEST(CompanionSleep, AutomaticStartNeedsSettingConsoleAndAwakeComputer) {
  struct Case {
    const char* name;
    bool automatic, onConsole, asleep;
    bool starts;
  };
  // The first row meets all three conditions and each other row breaks exactly one, so a failure
  // points at the condition that was ignored.
  for (const auto& c :
       {Case{"all hold", true, true, false, true}, Case{"setting off", false, true, false, false},
        Case{"off the console", true, false, false, false},
        Case{"asleep", true, true, true, false}}) {
    SCOPED_TRACE(c.name);
    SleepFixture f;
    f.model->setStartsSharingAutomatically(c.automatic);
    // Switching the setting on starts sharing at once; stop it (not as the user)
    // so that the unlock below is what starts it again.
    f.model->stopSharing("Sharing is off.");
    // Changed after the setting is switched on, so that it bears on the unlock and not on the
    // immediate start.
    f.sim.systemEvents.onConsole = c.onConsole;
    if (c.asleep) f.sim.systemEvents.fire(SystemEvent::willSleep);
    f.sim.systemEvents.fire(SystemEvent::screenUnlocked);
    // The immediate start does not record this event; if it did, the rows off the console and
    // asleep would fail.
    EXPECT_EQ(f.recorded(ConnectionEvent::autoStarted), c.starts);
  }
}

// Three rounds of lock and unlock on the same model, each starting from a chosen display. Display
// 1 is the main one.
TEST(CompanionLock, LockMovesToTheMainDisplayAndUnlockRestoresOnlyAnUntouchedChoice) {
  SleepFixture f;
  auto& m = *f.model;
  m.setSelectedDisplayID(2);
  f.sim.systemEvents.fire(SystemEvent::screenLocked);
  EXPECT_EQ(m.selectedDisplayID(), 1u);
  EXPECT_EQ(m.displayBeforeLock(), 2u);
  f.sim.systemEvents.fire(SystemEvent::screenLocked);  // a second notice keeps the first choice
  EXPECT_EQ(m.displayBeforeLock(), 2u);
  f.sim.systemEvents.fire(SystemEvent::screenUnlocked);
  EXPECT_EQ(m.selectedDisplayID(), 2u);
  // Forgotten once restored, so that a later unlock cannot bring back an old choice.
  EXPECT_EQ(m.displayBeforeLock(), std::nullopt);

  // Locked while the main display is selected: nothing to restore.
  m.setSelectedDisplayID(1);
  f.sim.systemEvents.fire(SystemEvent::screenLocked);
  EXPECT_EQ(m.displayBeforeLock(), std::nullopt);
  f.sim.systemEvents.fire(SystemEvent::screenUnlocked);
  EXPECT_EQ(m.selectedDisplayID(), 1u);

  // The remembered display vanished while locked: the selection stays.
  m.setSelectedDisplayID(2);
  f.sim.systemEvents.fire(SystemEvent::screenLocked);
  // Removes display 2, the last in the list, after the lock has remembered it. Restoring it
  // blindly would select a display that no longer exists.
  f.sim.displayServer.displays.pop_back();
  f.sim.systemEvents.fire(SystemEvent::screenUnlocked);
  EXPECT_EQ(m.selectedDisplayID(), 1u);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(CompanionDarkening, OtherDisplaysFollowLocalInputAndStayLitWhenItIsUnreadable) {
  struct Case {
    const char* name;
    std::optional<double> idle;  // seconds since local input
    double phoneAgo;             // seconds since the phone's input
    bool dark;
  };
  // What counts is how long after the phone's input the local input came. Idle 0.5 with the phone
  // 2.0 ago gives 1.5 seconds and stays dark; 3.0 ago gives 2.5 seconds and lights the displays.
  // The limit lies between the two.
  const Case cases[] = {
      {"nobody at the computer", 60.0, 1.0, true},
      {"local input right after the phone's", 0.5, 2.0, true},
      {"local input well after the phone's", 0.5, 3.0, false},
      {"idle time unreadable", std::nullopt, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SleepFixture f;
    auto& m = *f.model;
    m.setPivraDisplayEnabled(true);
    f.sim.loop.runUntilIdle();
    ASSERT_TRUE(m.pivraDisplay().displayID());
    f.sim.localIdleSeconds = c.idle;
    // Marks the phone's input at the current virtual time; the advance that follows is what makes
    // it lie in the past.
    m.notePhoneInput();
    f.sim.loop.advance(c.phoneAgo);
    // Drops what the setup logged, so the counts below see just the commands of switching the mode
    // on.
    f.sim.displayServer.log.clear();
    m.setPivraOnlyEnabled(true);  // the mode brings the darkening up to date itself
    EXPECT_EQ(!m.darkener().darkened().empty(), c.dark);
    // The virtual display is the one the phone watches, so it must stay out of the darkened set in
    // every case.
    EXPECT_EQ(m.darkener().darkened().count(*m.pivraDisplay().displayID()), 0u);
    const auto& log = f.sim.displayServer.log;
    for (const char* black : {"black 1", "black 2"}) {
      EXPECT_EQ(std::count(log.begin(), log.end(), black) > 0, c.dark) << black;
    }
    // Runs even while the displays are lit, since a later change of input has to be noticed.
    EXPECT_TRUE(m.darknessWatchRunning());
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Covers two changes made from inside a handler: removing another handler that is still due, and
// destroying the hub itself.
TEST(SystemEventHub, HandlersUnsubscribedDuringDeliveryDoNotRunAndAGoneHubIsHarmless) {
  auto hub = SystemEventHub::make();
  auto port = hub->port();
  std::vector<int> ran;
  // Declared before the first handler, which captures it by reference and reads it at delivery,
  // when the second subscription has filled it in.
  SystemEventsPort::Token second = 0;
  port.subscribe(SystemEvent::willSleep, [&] {
    ran.push_back(1);
    port.unsubscribe(second);
  });
  second = port.subscribe(SystemEvent::willSleep, [&] { ran.push_back(2); });
  port.subscribe(SystemEvent::didWake, [&] { ran.push_back(3); });
  hub->deliver(SystemEvent::willSleep);
  EXPECT_EQ(ran, std::vector<int>{1});
  // Three were subscribed and one was removed during the delivery.
  EXPECT_EQ(hub->subscriptions(), 2u);

  // A handler that drops the last owner of the hub mid-delivery.
  port.subscribe(SystemEvent::didWake, [&] { hub.reset(); });
  // A plain pointer, so the test adds no owner. The handler drops the last one during the call,
  // and the delivery has to keep the hub alive until it returns.
  auto keep = hub.get();
  keep->deliver(SystemEvent::didWake);
  EXPECT_FALSE(hub);
  // The port outlives its hub: subscribing then gives token 0 and unsubscribing does nothing.
  EXPECT_EQ(port.subscribe(SystemEvent::didWake, [] {}), 0u);
  port.unsubscribe(1);
}

}  // namespace
}  // namespace kiv
