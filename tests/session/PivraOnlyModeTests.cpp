// The Pivra-only mode in the session, on the simulated display server: what
// switching it on and off asks of the display server, its two failures, and
// the re-check after a screen change or a wake that takes in new displays.

#include <gtest/gtest.h>

#include <algorithm>

#include "SimulatedPlatform.h"
#include "session/CompanionModel.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;
// The id the server's log prints as 900. A mirrored display carries it as its master; a display
// that mirrors nothing has master 0.
constexpr std::uint32_t kVirtual = SimulatedDisplayServer::virtualDisplayID;

// Each fixture starts its own simulated desktop and model, runs the start-up work to idle and
// empties the server's log, so exact log comparisons see only what the test itself asks for.
struct ModeFixture {
  explicit ModeFixture(bool pivraDisplay = true)
      : sim(pivraDisplay ? std::optional<std::string>(R"({"pivraDisplay.enabled": true})")
                         : std::nullopt) {
    model = CompanionModel::make(sim.platform());
    sim.loop.runUntilIdle();
    sim.displayServer.log.clear();
  }
  // Searches the model's whole event list, which the fixture does not clear as it does the
  // server's log: true means the event happened at some time since the model was made.
  bool recorded(ConnectionEvent event) const {
    const auto& log = model->diagnosticEvents();
    return std::any_of(log.begin(), log.end(), [event](const auto& e) { return e.event == event; });
  }
  // The display must be attached: the result of the lookup is dereferenced unchecked.
  std::uint32_t master(std::uint32_t id) { return sim.displayServer.find(id)->master; }
  // Declared before the model, so it is destroyed after it: the model was built on this platform
  // and its loop.
  SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
};

TEST(PivraOnlyMode, OnMirrorsTheOtherDisplaysAndSelectsTheVirtualOneOffPutsThemBack) {
  ModeFixture f;
  auto& m = *f.model;
  ASSERT_EQ(m.pivraDisplay().displayID(), std::optional<std::uint32_t>(kVirtual));
  ASSERT_EQ(m.selectedDisplayID(), 1u);

  m.setPivraOnlyEnabled(true);
  // Both mirrorings sit between one begin and one complete, so the displays change together.
  EXPECT_EQ(f.sim.displayServer.log,
            (std::vector<std::string>{"begin", "mirror 1 900", "mirror 2 900", "complete"}));
  EXPECT_EQ(f.master(1), kVirtual);
  EXPECT_EQ(f.master(2), kVirtual);
  EXPECT_EQ(m.selectedDisplayID(), kVirtual);
  EXPECT_FALSE(m.pivraDisplayMessage());
  EXPECT_TRUE(f.recorded(ConnectionEvent::pivraOnlyOn));
  EXPECT_TRUE(m.pivraOnly().isActive());

  f.sim.displayServer.log.clear();
  m.setPivraOnlyEnabled(false);
  const auto& log = f.sim.displayServer.log;
  // Stops the test on a short log, since the iterator three steps in and the last entry below need
  // those elements to exist.
  ASSERT_GE(log.size(), 4u);
  // Only the first three steps and the last are fixed; other steps may stand between them. Master
  // 0 ends a mirroring.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"begin", "mirror 1 0", "mirror 2 0"}));
  EXPECT_EQ(log.back(), "complete");
  EXPECT_EQ(f.master(1), 0u);
  EXPECT_EQ(f.master(2), 0u);
  EXPECT_FALSE(m.pivraOnly().isActive());
  EXPECT_TRUE(f.recorded(ConnectionEvent::pivraOnlyOff));
  EXPECT_EQ(m.selectedDisplayID(), 1u) << "the main display from before the mode";
}

TEST(PivraOnlyMode, RefusalsSwitchTheModeOffWithTheirMessage) {
  struct Case {
    const char* name;
    bool pivraDisplay;
    // Which mirroring request the server refuses, counted from 1; 0 refuses none.
    int refuseStep;
    std::string_view message;
  };
  const Case cases[] = {
      {"no virtual display", false, 0, CompanionModel::kTurnOnPivraDisplayFirst},
      {"the second display refused", true, 2, CompanionModel::kMirroringRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModeFixture f(c.pivraDisplay);
    f.sim.displayServer.refuseStep = c.refuseStep;
    f.model->setPivraOnlyEnabled(true);
    EXPECT_FALSE(f.model->pivraOnlyEnabled());
    EXPECT_EQ(f.model->pivraDisplayMessage(), std::optional<std::string>(c.message));
    // In the second case display 1 was accepted before display 2 was refused, so a master of 0
    // here shows that a half-made change does not stay.
    EXPECT_EQ(f.master(1), 0u);
    EXPECT_EQ(f.master(2), 0u);
    EXPECT_EQ(f.model->selectedDisplayID(), 1u);
    EXPECT_FALSE(f.model->pivraOnly().isActive());
    EXPECT_FALSE(f.recorded(ConnectionEvent::pivraOnlyOn));
  }
}

// A refusal whose reason the backend knows: the message adds it.
TEST(PivraOnlyMode, ARefusalWithAKnownReasonSaysIt) {
  SimulatedPlatform sim(R"({"pivraDisplay.enabled": true})");
  Platform platform = sim.platform();
  // Replaced before the model is made, because the model is built from this platform object.
  platform.arrangement.lastRefusal = [] {
    return std::string("DUMMY1 has no 960 \u00d7 600 mode.");
  };
  sim.displayServer.refuseStep = 1;
  auto model = CompanionModel::make(platform);
  sim.loop.runUntilIdle();
  model->setPivraOnlyEnabled(true);
  EXPECT_FALSE(model->pivraOnlyEnabled());
  EXPECT_EQ(model->pivraDisplayMessage(),
            std::string(CompanionModel::kMirroringRefused) + " DUMMY1 has no 960 \u00d7 600 mode.");
}

TEST(PivraOnlyMode, DisplaysAttachedMeanwhileAreMirroredASecondAfterAScreenChangeOrWake) {
  // A new fixture for each event, so the second round does not inherit the display attached in the
  // first.
  for (const auto event : {SystemEvent::screenParametersChanged, SystemEvent::didWake}) {
    SCOPED_TRACE(static_cast<int>(event));
    ModeFixture f;
    auto& m = *f.model;
    m.setPivraOnlyEnabled(true);
    f.sim.displayServer.attach({.id = 3, .bounds = {0, 1080, 1280, 1024}});
    f.sim.displayServer.log.clear();
    f.sim.systemEvents.fire(event);
    f.sim.loop.runUntilIdle();
    EXPECT_TRUE(m.pivraOnlyCheckPending());
    EXPECT_EQ(f.master(3), 0u) << "not before the check";
    // Virtual time moves by exactly the check's delay, so the test does not really wait.
    f.sim.loop.advance(CompanionModel::kPivraOnlyCheckSeconds);
    EXPECT_EQ(f.master(3), kVirtual);
    EXPECT_TRUE(f.recorded(ConnectionEvent::pivraOnlyReapplied));
    EXPECT_EQ(m.pivraOnly().mirrored(), (std::vector<std::uint32_t>{1, 2, 3}));

    m.setPivraOnlyEnabled(false);
    EXPECT_EQ(f.master(3), 0u);
    // Back at the position it was attached with, below a 1080-high display.
    EXPECT_EQ(f.sim.displayServer.find(3)->bounds.y, 1080);
  }
}

// A smaller size while the mode is on: the check after it gathers the windows
// into the smaller virtual display.
TEST(PivraOnlyMode, ASizeChangeWhileOnGathersTheWindowsIntoTheNewSize) {
  SimulatedPlatform sim(R"({"pivraDisplay.enabled": true})");
  Platform platform = sim.platform();
  platform.permissions.accessibility = [] { return true; };  // windows may be arranged
  auto model = CompanionModel::make(platform);
  sim.loop.runUntilIdle();
  auto& m = *model;
  m.setPivraDisplaySize(PivraDisplaySize::moreSpace);
  // A copy, so it still holds the display's original place after the mode has changed the server's
  // displays.
  const auto first = sim.displayServer.find(1)->bounds;
  sim.displayServer.applications.push_back(
      {.id = 40, .windows = {{.id = 7, .frame = {first.x + 700, first.y + 400, 400, 300}}}});
  m.setPivraOnlyEnabled(true);
  ASSERT_EQ(m.pivraOnly().savedWindows().size(), 1u);
  m.setPivraDisplaySize(PivraDisplaySize::largerText);
  const auto area = sim.displayServer.find(kVirtual)->bounds;
  ASSERT_EQ(area.width, 960);
  // At once: the outputs follow the new size and the windows are gathered again.
  EXPECT_TRUE(m.pivraOnlyEnabled());
  const auto frame = sim.displayServer.findWindow(7)->frame;
  // At its old offset of 700 the window would end at 1100, past the new width of 960, so x becomes
  // 960 - 400 = 560. Likewise y 300 puts its lower edge at 600.
  EXPECT_EQ(frame, (DisplayBounds{area.x + 560, area.y + 300, 400, 300}))
      << frame.x << "," << frame.y;
  // Gathering again must not overwrite the saved frame, or turning the mode off would return the
  // window to a place inside the virtual display.
  EXPECT_EQ(m.pivraOnly().savedWindows().front().frame.x, first.x + 700) << "its home stays";
}

TEST(PivraOnlyMode, NoCheckWhileOffOrAsleepAndACheckThatFindsTheModeOffDoesNothing) {
  ModeFixture f;
  auto& m = *f.model;
  f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
  f.sim.loop.runUntilIdle();
  EXPECT_FALSE(m.pivraOnlyCheckPending()) << "mode off";

  m.setPivraOnlyEnabled(true);
  f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
  f.sim.loop.runUntilIdle();
  ASSERT_TRUE(m.pivraOnlyCheckPending());
  // Gives the pending check something to mirror, so that an empty log below means it chose to do
  // nothing.
  f.sim.displayServer.attach({.id = 3, .bounds = {0, 1080, 1280, 1024}});
  m.setPivraOnlyEnabled(false);
  // Drops the steps of turning the mode off, which are not the check's.
  f.sim.displayServer.log.clear();
  f.sim.loop.advance(CompanionModel::kPivraOnlyCheckSeconds);
  EXPECT_TRUE(f.sim.displayServer.log.empty());
  EXPECT_FALSE(f.recorded(ConnectionEvent::pivraOnlyReapplied));

  // A model dropped before its check fires is not touched.
  m.setPivraOnlyEnabled(true);
  f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
  f.sim.loop.runUntilIdle();
  // From here on the reference m must not be used. Advancing the clock then passes the moment the
  // check was due; the step has no expectation of its own and passes by running through.
  f.model.reset();
  f.sim.loop.advance(CompanionModel::kPivraOnlyCheckSeconds);
}

}  // namespace
}  // namespace kiv
