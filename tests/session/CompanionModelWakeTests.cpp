// Sleep with a running listener, a phone waking the computer, the checks
// after a wake, and the session, power-off and screen-change handlers, on the
// simulated platform in virtual time. The system events are fired by the test,
// so a phone can arrive while the computer sleeps (the real computer answers
// no network then).

#include <gtest/gtest.h>

#include <algorithm>

#include "SimulatedPlatform.h"
#include "session/CompanionModel.h"

namespace kiv {
namespace {

using test::SimulatedPhone;
using test::SimulatedPlatform;

// The status texts are compared word for word. This one belongs to a sleep that leaves the
// listener up for a waking phone; kPausedForSleep belongs to a sleep with the keep-awake setting
// off, where the listener goes down.
constexpr std::string_view kAsleep =
    "This computer is asleep. Sharing resumes once it wakes; your paired iPhone can’t wake it.";
constexpr std::string_view kPausedForSleep =
    "Sharing paused while this computer sleeps. It will resume after waking in this user session.";
constexpr std::string_view kSignInToResume =
    "Sign in to this computer and choose Start sharing to resume.";
constexpr std::string_view kPermissionChanged =
    "Sharing stopped because a permission changed. Review permissions and choose Start "
    "sharing when ready.";
constexpr std::string_view kWakingDisplay = "Waking the display and local connection…";
constexpr std::string_view kWokeForPhone =
    "This computer woke with your paired iPhone waiting. Starting the stream…";
constexpr std::string_view kWakingForPhone = "Your paired iPhone is waking this computer’s screen…";
constexpr std::string_view kResumed = "Sharing resumed. Reconnect from Pivra on your iPhone.";
constexpr std::string_view kStarting = "Starting the selected display…";
constexpr std::string_view kWaitingForNetwork =
    "Waiting for your network. Sharing will resume automatically; your devices stay paired.";
constexpr std::string_view kInactive =
    "Sharing stopped because this user session became inactive. Sign in and choose Start sharing "
    "to resume.";

// Builds a model on the simulated platform. The platform's callbacks capture this object's
// address, so a Wake must stay where it was made and not be copied or moved.
struct Wake {
  Wake() {
    Platform p = sim.platform();
    // The flags are read at each call, not when the model is made, so a test can take a permission
    // away later by setting screen or control to false.
    p.permissions.screenRecording = [this] { return screen; };
    p.permissions.accessibility = [this] { return control; };
    p.declareUserActivity = [this](const std::string& reason) { activity.push_back(reason); };
    model = CompanionModel::make(std::move(p));
    sim.loop.runUntilIdle();
  }
  // A failed ASSERT_TRUE in here returns from this helper alone; the calling test goes on with its
  // next line.
  void startAndWaitReady() {
    model->startSharing();
    sim.loop.runUntil([&] { return model->port().has_value(); }, 10);
    sim.loop.runUntilIdle();
    ASSERT_TRUE(model->port());
  }
  // Moves the virtual clock, then runs the work that became ready, so a test sees the settled
  // state and not one halfway through a handler.
  void advance(double seconds) {
    sim.loop.advance(seconds);
    sim.loop.runUntilIdle();
  }
  // The optional has three cases: true asks for a wake, false declines, and nullopt is a phone
  // that cannot ask. A second phone in the same test gets another host.
  SimulatedPhone phone(std::optional<bool> wakesMac = true, const char* host = "192.168.1.5") {
    KivClientInfo hello;
    hello.name = "Test iPhone";
    hello.wakesMac = wakesMac;
    return test::simulatedPhone(sim.loop, hello, host);
  }
  // Fires the event without moving the clock. Tests check the model straight after this without
  // running the loop, so they rely on the handler doing its main work inside fire().
  void sleep() { sim.systemEvents.fire(SystemEvent::willSleep); }
  void wake() { sim.systemEvents.fire(SystemEvent::didWake); }
  // Counts over the whole log of the model. A test that wants just the events of one step takes
  // the count before it and compares with the count after.
  int count(ConnectionEvent event) const {
    const auto& log = model->diagnosticEvents();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [event](const auto& e) { return e.event == event; }));
  }

  // Members are destroyed in reverse order, so the model, declared last, lets go first, while the
  // loop, the permission flags and the activity list that its callbacks use still exist. Keep
  // model at the end.
  SimulatedPlatform sim;
  bool screen = true, control = true;
  std::vector<std::string> activity;
  std::shared_ptr<CompanionModel> model;
};

// Picks the status messages out of what phone.received() hands over and drops the other kinds.
// Messages handed over once do not come back, so a second call finds just what arrived in between.
std::vector<KivHostStatus> statuses(SimulatedPhone& phone) {
  std::vector<KivHostStatus> found;
  for (auto& message : phone.received()) {
    if (auto* status = std::get_if<KivMessage::Status>(&message.value)) {
      found.push_back(status->status);
    }
  }
  return found;
}

// ---- will sleep ----

TEST(CompanionWillSleep, APhoneHearsOfTheSleepBeforeTheComputerMayGo) {
  Wake w;
  w.startAndWaitReady();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  ASSERT_EQ(w.model->channel(), phone.channel);
  w.sim.loop.runUntilIdle();  // the capture start's status goes out
  // Empties the phone's inbox, so that the single status counted at the end of the test is the one
  // about the sleep.
  phone.received();
  const KivPhysicalKey shift[] = {KivPhysicalKey::a};
  try {
    w.model->heldKeyboard().applySnapshot(shift);  // released before the sleep
  } catch (const std::exception&) {
  }
  // From here a send stays in flight until completeSend() is called. That opens the gap between
  // queueing the last status and having it sent, where the sleep must still be held.
  phone.connection->autoCompleteSends = false;

  w.sleep();
  EXPECT_TRUE(w.model->isPausedForSleep());
  EXPECT_EQ(w.model->status(), kAsleep);
  // The model lets go of the phone at once, as channel() is already empty below, but the channel
  // itself stays open, because closing it now would cut off the status still to be sent.
  EXPECT_TRUE(w.model->isSharing()) << "the listener stays up for a waking phone";
  EXPECT_FALSE(w.model->channel());
  EXPECT_TRUE(w.model->heldKeyboard().held().empty());
  EXPECT_EQ(w.sim.systemEvents.sleepHolds, 1) << "held until the final status is out";
  EXPECT_FALSE(phone.channel->closed());

  w.sim.loop.runUntilIdle();
  ASSERT_FALSE(phone.connection->inFlight.empty());
  // Finishing this send is what closes the channel and gives back the sleep hold, taking
  // sleepHolds from 1 to 0.
  phone.connection->completeSend();
  w.sim.loop.runUntilIdle();
  EXPECT_TRUE(phone.channel->closed());
  EXPECT_EQ(w.sim.systemEvents.sleepHolds, 0);
  const auto heard = statuses(phone);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].asleep, true);
  EXPECT_EQ(heard[0].message, "Your computer went to sleep.");
  EXPECT_FALSE(heard[0].streaming);
  EXPECT_FALSE(heard[0].controlEnabled);
}

// The phone's send is left unfinished on purpose, so the one-second limit is the one thing that
// can end the hold. Without that limit a silent phone could keep the computer from sleeping.
TEST(CompanionWillSleep, APhoneThatStopsReadingLetsTheComputerGoAfterOneSecond) {
  Wake w;
  w.startAndWaitReady();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  phone.connection->autoCompleteSends = false;
  w.sleep();
  w.advance(0.9);
  EXPECT_EQ(w.sim.systemEvents.sleepHolds, 1);
  // The last tenth passes as sleep: 0.9 s awake plus 0.1 s asleep reaches the limit of 1 s. A
  // timer on a clock that stops during sleep would still stand at 0.9 s and keep the hold.
  w.sim.loop.simulateSleep(0.1);  // the continuous clock counts on
  w.sim.loop.runUntilIdle();
  EXPECT_TRUE(phone.channel->closed());
  EXPECT_EQ(w.sim.systemEvents.sleepHolds, 0);
}

TEST(CompanionWillSleep, OutcomesBySettingConsoleAndPermission) {
  struct Case {
    const char* name;
    // The first four flags set the scene, listening and paused are the expected outcome. No phone
    // is connected in these cases, so there is no last status to wait for and sleepHolds must be 0
    // right after the event.
    bool requested, keepsAwake, onConsole, screenKept;
    bool listening, paused;
    std::string_view status;
    // The number of sharingStopped events the sleep itself adds. A pause adds none, since sharing
    // is to come back by itself; losing the console or a permission adds one, since the user then
    // has to start it again.
    int stops;
  };
  // The last two rows keep the keep-awake setting on, which would otherwise leave the listener up,
  // so they show that the console and permission checks win over the setting.
  const Case cases[] = {
      {"not requested", false, true, true, true, false, false, "Sharing is off.", 0},
      {"setting off", true, false, true, true, false, true, kPausedForSleep, 0},
      {"off the console", true, true, false, true, false, false, kSignInToResume, 1},
      {"permission lost", true, true, true, false, false, false, kPermissionChanged, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wake w;
    w.model->setKeepsAwake(c.keepsAwake);
    if (c.requested) w.startAndWaitReady();
    const int stopsBefore = w.count(ConnectionEvent::sharingStopped);
    // Changed after sharing has started, so the sleep handler is the first to meet the new state.
    // Set earlier, the two would already bear on the start.
    w.sim.systemEvents.onConsole = c.onConsole;
    w.screen = c.screenKept;
    w.sleep();
    EXPECT_TRUE(w.model->isSystemSleeping());
    EXPECT_EQ(w.model->isSharing(), c.listening);
    EXPECT_EQ(w.model->isPausedForSleep(), c.paused);
    EXPECT_EQ(w.model->status(), c.status);
    EXPECT_EQ(w.count(ConnectionEvent::sharingStopped) - stopsBefore, c.stops);
    EXPECT_EQ(w.sim.systemEvents.sleepHolds, 0);
    EXPECT_TRUE(w.sim.power.state().held.empty());
  }
}

// ---- the checks after a wake ----

TEST(CompanionWakeRecovery, TheFirstCheckThatPassesResumesAt2_5_10_18Or30Seconds) {
  // Each round lets the addresses return half a second before one check, so that the checks before
  // it fail. For 10 s: the checks at 2 s and 5 s find no address, the addresses are back at 9.5 s,
  // the model is still paused at 9.99 s and resumes at 10 s.
  for (const double at : {2.0, 5.0, 10.0, 18.0, 30.0}) {
    SCOPED_TRACE(at);
    Wake w;
    w.model->setKeepsAwake(false);  // the listener goes down with the sleep
    w.startAndWaitReady();
    w.sleep();
    const auto addresses = w.sim.interfaces;
    w.sim.interfaces.clear();
    w.wake();
    EXPECT_EQ(w.model->status(), kWakingDisplay);
    w.advance(at - 0.5);
    // The return of the addresses alone resumes nothing, as the two checks after the next step
    // show; the model waits for its next scheduled check.
    w.sim.interfaces = addresses;
    w.advance(0.49);
    EXPECT_TRUE(w.model->isPausedForSleep());
    EXPECT_FALSE(w.model->isSharing());
    w.advance(0.01);
    EXPECT_FALSE(w.model->isPausedForSleep());
    // The listener went down with the sleep, so resuming has to start it again, and the resumed
    // text is checked once the port is there.
    w.sim.loop.runUntil([&] { return w.model->port().has_value(); }, 10);
    w.sim.loop.runUntilIdle();
    EXPECT_EQ(w.model->status(), kResumed);
  }
}

// With no address at all, the checks at 2, 5, 10 and 18 s fail and leave the sleep pause in place,
// so nothing has changed at 29.9 s. The fifth, at 30 s, turns it into the wait for the network.
// The request to share survives that change, which lets sharing come back later without the user.
TEST(CompanionWakeRecovery, FiveFailedChecksWaitForTheNetwork) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  w.sim.interfaces.clear();
  w.wake();
  w.advance(29.9);
  EXPECT_TRUE(w.model->isPausedForSleep());
  EXPECT_EQ(w.model->status(), kWakingDisplay);
  w.advance(0.1);
  EXPECT_FALSE(w.model->isPausedForSleep());
  EXPECT_TRUE(w.model->isPausedForNetwork());
  EXPECT_TRUE(w.model->sharingRequested());
  EXPECT_EQ(w.model->status(), kWaitingForNetwork);
}

// The listener stayed up through the sleep, so there is no new port to wait for and the status is
// right as soon as the check at 2 s has passed.
TEST(CompanionWakeRecovery, ListenerUpAndNoPhoneResumesAtTheFirstCheck) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  w.wake();
  w.advance(2);
  EXPECT_FALSE(w.model->isPausedForSleep());
  EXPECT_TRUE(w.model->isSharing());
  EXPECT_EQ(w.model->status(), kResumed);
}

TEST(CompanionWakeRecovery, SleepingAgainOrLeavingTheConsoleEndsIt) {
  {
    Wake w;
    w.startAndWaitReady();
    w.sleep();
    w.wake();
    // The second sleep comes 1 s after the wake, ahead of the first check at 2 s. It replaces this
    // ID, and the old round of checks must then do nothing: 60 s is well past the last one at 30
    // s, and the model is still asleep.
    const Uuid recovery = w.model->wakeRecoveryID();
    w.advance(1);
    w.sleep();
    EXPECT_NE(w.model->wakeRecoveryID(), recovery);
    w.advance(60);
    EXPECT_TRUE(w.model->isPausedForSleep());
    EXPECT_EQ(w.model->status(), kAsleep);
  }
  {
    Wake w;
    w.startAndWaitReady();
    w.sleep();
    w.wake();
    // The console is lost after the wake event, so the wake handler cannot have seen it. The check
    // at 2 s has to look again, and it ends the request to share instead of resuming.
    w.sim.systemEvents.onConsole = false;
    w.advance(2);
    EXPECT_FALSE(w.model->sharingRequested());
    EXPECT_EQ(w.model->status(), kSignInToResume);
  }
  {
    // A wake after a sleep that paused nothing starts no checks.
    Wake w;
    w.sleep();
    w.wake();
    w.advance(60);
    EXPECT_EQ(w.model->status(), "Sharing is off.");
  }
}

// ---- a phone waking the computer ----

TEST(CompanionWakeRequest, EachRefusalClosesThePhoneAndDeclaresNothing) {
  struct Case {
    const char* name;
    std::optional<bool> wakesMac;
    // The setting is switched off after the sleep because switching it off before would take the
    // listener down with the sleep, which is another case. The other two flags put a phone in the
    // waiting place first, or close the new phone's channel before the model gets it.
    bool keepsAwakeOffAfterSleep, alreadyParked, closedFirst;
  };
  const Case cases[] = {
      {"setting switched off", true, true, false, false},
      {"phone cannot ask", std::nullopt, false, false, false},
      {"phone says no", false, false, false, false},
      {"one already parked", true, false, true, false},
      {"channel no longer connected", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wake w;
    w.startAndWaitReady();
    w.sleep();
    if (c.keepsAwakeOffAfterSleep) w.model->setKeepsAwake(false);
    std::optional<SimulatedPhone> first;
    if (c.alreadyParked) {
      first = w.phone(true, "192.168.1.9");
      w.model->accept(first->channel);
      ASSERT_EQ(w.model->waitingForWake(), first->channel);
      // Parking the first phone declared user activity of its own. Clearing the list leaves just
      // what the refused phone causes, which must be nothing.
      w.activity.clear();
    }
    auto phone = w.phone(c.wakesMac);
    if (c.closedFirst) phone.channel->close(KivConnectionState::disconnected());
    w.model->accept(phone.channel);
    EXPECT_TRUE(phone.channel->closed());
    // A refusal must not disturb a phone that is already waiting: the first one keeps its place,
    // and in the other cases the place stays empty.
    EXPECT_EQ(w.model->waitingForWake(), c.alreadyParked ? first->channel : nullptr);
    EXPECT_TRUE(w.activity.empty());
  }
}

// A parked phone is held in waitingForWake() and not in channel(), so it does not count as the
// connected client until a check after the wake has passed. The activity is declared at the
// parking, before any wake event, since it is what asks for the screen.
TEST(CompanionWakeRequest, ParkedPhoneHearsOfTheWakeAndIsAdoptedAtTheFirstCheck) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  ASSERT_EQ(w.model->waitingForWake(), phone.channel);
  EXPECT_FALSE(w.model->channel());
  EXPECT_EQ(w.model->status(), kWakingForPhone);
  EXPECT_EQ(w.count(ConnectionEvent::wakeRequested), 1);
  EXPECT_EQ(w.activity,
            std::vector<std::string>{"A paired iPhone signed in to wake this computer’s screen."});
  w.sim.loop.runUntilIdle();
  const auto heard = statuses(phone);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, "Waking your computer’s screen…");
  EXPECT_FALSE(phone.channel->onMessage) << "what a parked phone sends is dropped";

  w.wake();
  EXPECT_EQ(w.model->status(), kWokeForPhone);
  // The wake event alone does not connect the phone. It is still parked at 1.9 s and moves to
  // channel() with the check at 2 s, on the same open channel, so the phone need not connect
  // again.
  w.advance(1.9);
  EXPECT_EQ(w.model->waitingForWake(), phone.channel);
  w.advance(0.1);
  EXPECT_FALSE(w.model->waitingForWake());
  EXPECT_EQ(w.model->channel(), phone.channel);
  EXPECT_FALSE(w.model->isPausedForSleep());
  EXPECT_EQ(w.model->status(), kStarting) << "adopted, and the capture starts";
  // Adoption also has to end the 45-second wait; left running, it would later act on a phone that
  // is no longer parked.
  EXPECT_FALSE(w.model->wakeWaitPending());
  EXPECT_FALSE(phone.channel->closed());
}

// All the time here passes as sleep, 44.9 s and then 0.1 s. The phone is still parked after the
// first step and is closed at 45 s, so the wait has to run on a clock that counts sleep.
TEST(CompanionWakeRequest, FortyFiveSecondsCountTheSleepItself) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  w.sim.loop.simulateSleep(44.9);
  w.sim.loop.runUntilIdle();
  EXPECT_EQ(w.model->waitingForWake(), phone.channel);
  w.sim.loop.simulateSleep(0.1);
  w.sim.loop.runUntilIdle();
  EXPECT_FALSE(w.model->waitingForWake());
  EXPECT_TRUE(phone.channel->closed());

  // The wake that comes later finds no phone parked and resumes without one.
  w.wake();
  EXPECT_EQ(w.model->status(), kWakingDisplay);
  w.advance(2);
  EXPECT_EQ(w.model->status(), kResumed);
  EXPECT_FALSE(w.model->channel());
}

TEST(CompanionWakeRequest, APhoneThatDropsFirstIsForgottenAndItsLateStatesDoNothing) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  // A copy of the handler the model installed while parking. It lets the test deliver a state of
  // the first phone after the model has let that phone go.
  const auto parkedState = phone.channel->onState;
  ASSERT_TRUE(parkedState);
  // Losing the parked phone ends its wait as well, so no old timer is left to run out on the next
  // phone that parks.
  phone.connection->report({NetConnectionState::Kind::failed, NetError{}});
  w.sim.loop.runUntilIdle();
  EXPECT_FALSE(w.model->waitingForWake());
  EXPECT_FALSE(w.model->wakeWaitPending());

  // A second phone parks; the first one's late state leaves it alone.
  auto second = w.phone(true, "192.168.1.6");
  w.model->accept(second.channel);
  ASSERT_EQ(w.model->waitingForWake(), second.channel);
  // The handler has to check that its own phone is still the parked one. If it simply emptied the
  // waiting place, this late state would throw out the second phone.
  parkedState(KivConnectionState::disconnected());
  EXPECT_EQ(w.model->waitingForWake(), second.channel);

  // A shutdown closes the parked phone too.
  w.model->stopSharing("Sharing is off.");
  EXPECT_FALSE(w.model->waitingForWake());
  EXPECT_TRUE(second.channel->closed());
}

TEST(CompanionWakeRequest, TheOwnerMayDropTheModelWhenTheParkingEnds) {
  Wake w;
  w.startAndWaitReady();
  w.sleep();
  auto phone = w.phone();
  w.model->accept(phone.channel);
  // The wake changes the status, so this reset runs inside the model's own wake handler and drops
  // the fixture's pointer halfway through it. After telling its owner of a change, the model must
  // not count on the owner still holding it.
  w.model->onChange = [&](CompanionModel::Property property) {
    if (property == CompanionModel::Property::status) w.model.reset();
  };
  w.wake();
  EXPECT_FALSE(w.model);
  // The 2 s check, the 45 s wait and the parked channel's state find no model.
  w.advance(60);
  phone.connection->report({NetConnectionState::Kind::failed, NetError{}});
  w.sim.loop.runUntilIdle();
  EXPECT_FALSE(w.model);
}

// ---- session, power-off, screens ----

TEST(CompanionSessionEvents, ResignPowerOffAndTerminationStopSharing) {
  struct Case {
    SystemEvent event;
    bool sharing;
    std::string_view status;
  };
  for (const auto& c : {Case{SystemEvent::sessionDidResignActive, true, kInactive},
                        Case{SystemEvent::sessionDidResignActive, false, kInactive},
                        Case{SystemEvent::willPowerOff, true, "Sharing is off."},
                        Case{SystemEvent::willTerminate, true, "Sharing is off."}}) {
    SCOPED_TRACE(static_cast<int>(c.event));
    Wake w;
    if (c.sharing) w.startAndWaitReady();
    const int stops = w.count(ConnectionEvent::sharingStopped);
    w.sim.systemEvents.fire(c.event);
    EXPECT_FALSE(w.model->sharingRequested());
    EXPECT_FALSE(w.model->isSharing());
    EXPECT_EQ(w.model->status(), c.status);
    EXPECT_EQ(w.count(ConnectionEvent::sharingStopped), stops + 1);
  }
}

TEST(CompanionSessionEvents, ScreenChangeWhileWaitingForTheNetworkStartsTheRetriesAgain) {
  Wake w;
  w.sim.interfaces.clear();
  w.model->startSharing();
  w.sim.loop.runUntilIdle();
  ASSERT_TRUE(w.model->isPausedForNetwork());
  // The waits double: 1, 2 and 4 s. The count is 1 while the first retry is pending, 2 after 1 s,
  // 3 after 3 s and 4 after 7 s.
  w.advance(1 + 2 + 4);
  EXPECT_EQ(w.model->networkRetryCount(), 4);
  w.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
  // A count of 1 with a recovery pending means that the series has begun anew, so the next try
  // comes after the short first wait and not after the long one already reached.
  EXPECT_EQ(w.model->networkRetryCount(), 1);
  EXPECT_TRUE(w.model->networkRecoveryPending());
}

// ---- connection bookkeeping and the launch order ----

TEST(CompanionConnections, LedgersEmptyAtAdoptionAndTheKeysAtEveryEnd) {
  Wake w;
  w.startAndWaitReady();
  auto first = w.phone();
  w.model->accept(first.channel);
  w.model->handleKeyRequest({Uuid::random(), KivKey::tab});
  w.model->handleTextRequest({Uuid::random(), "hi", false});
  ASSERT_EQ(w.model->keyLedger().size(), 1u);
  ASSERT_EQ(w.model->textLedger().size(), 1u);
  w.model->disconnectClient(std::nullopt);
  EXPECT_EQ(w.model->keyLedger().size(), 0u);
  EXPECT_EQ(w.model->textLedger().size(), 1u) << "the text ledger empties at the next adoption";

  auto second = w.phone(true, "192.168.1.6");
  w.model->accept(second.channel);
  EXPECT_EQ(w.model->textLedger().size(), 0u);
  w.model->handleKeyRequest({Uuid::random(), KivKey::tab});
  ASSERT_EQ(w.model->keyLedger().size(), 1u);
  second.connection->report({NetConnectionState::Kind::failed, NetError{}});
  w.sim.loop.runUntilIdle();
  ASSERT_FALSE(w.model->channel());
  EXPECT_EQ(w.model->keyLedger().size(), 0u);
}

// The phone is adopted with either setting; the setting decides just whether the adoption also
// declares user activity.
TEST(CompanionConnections, AdoptionDeclaresActivityOnlyWhileKeepingAwake) {
  for (const bool keepsAwake : {true, false}) {
    Wake w;
    w.model->setKeepsAwake(keepsAwake);
    w.startAndWaitReady();
    auto phone = w.phone();
    w.model->accept(phone.channel);
    ASSERT_EQ(w.model->channel(), phone.channel);
    EXPECT_EQ(w.activity.size(), keepsAwake ? 1u : 0u);
    if (keepsAwake) {
      EXPECT_EQ(w.activity[0], "A paired iPhone connected to Pivra Companion.");
    }
  }
}

// Built without the Wake fixture, because the settings must be in place before make() runs: the
// display and the automatic start both come from there. The test does not run the loop, so make()
// itself has to do both steps.
TEST(CompanionLaunch, TheVirtualDisplayComesBackBeforeTheAutomaticStart) {
  SimulatedPlatform sim(R"({"pivraDisplay.enabled": true, "sharing.startAutomatically": true})");
  std::vector<std::string> order;
  Platform p = sim.platform();
  auto create = p.virtualDisplays.create;
  // Notes the call and passes it on to the simulated one, so the model still gets a working
  // display. The original is captured by value because p is moved into the model below.
  p.virtualDisplays.create = [&, create](int width, int height, std::function<void()> removed) {
    order.push_back("virtual display");
    return create(width, height, std::move(removed));
  };
  auto take = p.power.create;
  p.power.create = [&, take](const std::string& type, const std::string& reason,
                             PowerAssertionPort::Created done) {
    order.push_back(type);
    take(type, reason, std::move(done));
  };
  auto model = CompanionModel::make(std::move(p));
  EXPECT_TRUE(model->sharingRequested());
  EXPECT_TRUE(model->pivraDisplay().displayID());
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "virtual display");
  // Without this check the test could pass with the display alone in the list. Finding the power
  // assertion as well proves that sharing did start, and the display at the front proves that it
  // came first.
  EXPECT_NE(std::find(order.begin(), order.end(), std::string(kPreventUserIdleSystemSleep)),
            order.end())
      << "sharing started";
}

}  // namespace
}  // namespace kiv
