/*
 * Checks the mode in which every other display mirrors the virtual one. Activation records
 * masters, origins and windows, mirrors the displays in one configuration and then gathers the
 * windows; deactivation undoes the mirroring in another and puts the windows back later, from
 * timers. Displays attached in between are adopted into the same records. The simulated server
 * logs each step, so the tests can compare whole sequences and see that a refused configuration
 * leaves the displays as they were. The rest covers which windows are collected, where they are
 * placed and how many reads that takes.
 */
#include "capture/PivraOnlyArrangement.h"

#include <gtest/gtest.h>

#include "capture/SimulatedDisplayServer.h"

namespace kiv {
namespace {

using Log = std::vector<std::string>;
// Appears as 900 in the logged steps.
constexpr std::uint32_t kVirtual = SimulatedDisplayServer::virtualDisplayID;

class ArrangementTest : public ::testing::Test {
 protected:
  ArrangementTest() {
    server.displays = {
        {1, {0, 0, 1920, 1080}},
        {2, {1920, 0, 1280, 1024}},
        {kVirtual, {3200, 0, 1280, 800}},
    };
    server.mainDisplay = 1;
    // One ordinary application with one window, whose centre (500, 400) lies on display 1.
    server.applications = {{10, true, false, true, {{100, {100, 100, 800, 600}}}}};
  }
  Log takeLog() { return std::exchange(server.log, {}); }

  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedDisplayServer server;
  // Built before the constructor body fills the server, so its ports have to read the server's
  // state at the time of each call.
  PivraOnlyArrangement arrangement{loop, server.displayConfiguration(), server.windows()};
};

TEST_F(ArrangementTest, ActivateMirrorsEveryOtherDisplayInOneConfiguration) {
  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  // The window keeps its offset from its own display: (100, 100) on display 1 at (0, 0) becomes
  // (3300, 100) on the virtual display at (3200, 0). Position is written again after the size.
  EXPECT_EQ(takeLog(), (Log{"begin", "mirror 1 900", "mirror 2 900", "complete",
                            "position 100 3300 100", "size 100 800 600", "position 100 3300 100"}))
      << "then the saved window is moved onto the virtual display";
  EXPECT_TRUE(arrangement.isActive());
  EXPECT_EQ(arrangement.mirrored(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(arrangement.previousOrigins().at(2), (DisplayOrigin{1920, 0}));
  // The virtual display's own origin is recorded too, because the restore places it as well.
  EXPECT_EQ(arrangement.previousOrigins().at(kVirtual), (DisplayOrigin{3200, 0}));
  EXPECT_EQ(arrangement.previousMainDisplay(), 1u);
  EXPECT_EQ(arrangement.savedWindows().size(), 1u);

  // A repeated call succeeds without a step, so the records still describe the state before the
  // mode and not the mirrored one.
  EXPECT_TRUE(arrangement.activate(kVirtual, true)) << "already active";
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(ArrangementTest, RefusedActivationStoresNothing) {
  struct Case {
    const char* what;
    std::function<void(SimulatedDisplayServer&)> setUp;
    Log log;
  };
  // The logs show how far each attempt gets. Without both a virtual display and another one to
  // mirror, no configuration is begun. A refused step cancels the configuration, while a refused
  // completion is not followed by a cancel.
  const Case cases[] = {
      {"only the virtual display online",
       [](auto& s) {
         s.displays = {{kVirtual, {0, 0, 1280, 800}}};
       },
       {}},
      {"virtual display not online", [](auto& s) { s.detach(kVirtual); }, {}},
      {"begin refused", [](auto& s) { s.refuseBegin = true; }, {"begin"}},
      {"second step refused",
       [](auto& s) { s.refuseStep = 2; },
       {"begin", "mirror 1 900", "mirror 2 900", "cancel"}},
      {"completion refused",
       [](auto& s) { s.refuseComplete = true; },
       {"begin", "mirror 1 900", "mirror 2 900", "complete"}},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so one refusal cannot leak into the next.
    SimulatedDisplayServer s = server;
    c.setUp(s);
    // Taken after setUp, which may itself change the list of displays.
    auto before = s.displays;
    PivraOnlyArrangement a(loop, s.displayConfiguration(), s.windows());
    EXPECT_FALSE(a.activate(kVirtual, true)) << c.what;
    EXPECT_EQ(s.log, c.log) << c.what;
    EXPECT_FALSE(a.isActive()) << c.what;
    EXPECT_TRUE(a.mirrored().empty() && a.previousOrigins().empty() && a.savedWindows().empty())
        << c.what;
    EXPECT_FALSE(a.previousMainDisplay()) << c.what;
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(s.displays[i].bounds, before[i].bounds) << c.what;
  }
}

TEST_F(ArrangementTest, DeactivateRestoresMastersThenOriginsOfOnlineDisplaysOnly) {
  // 3 mirrored 2 before the mode; 4 mirrored 5, which goes away during it.
  server.displays.push_back({3, {1920, 0, 1280, 1024}, 2});
  server.displays.push_back({4, {0, 1080, 800, 600}, 5});
  server.displays.push_back({5, {0, 1080, 800, 600}});
  // With false no windows are gathered, so the log holds display steps alone.
  ASSERT_TRUE(arrangement.activate(kVirtual, false));
  server.detach(5);
  server.detach(1);  // unplugged during the mode
  takeLog();

  arrangement.deactivate();
  // Display 2 had no master and gets 0, and 3 gets 2 back. 4 also gets 0, since its master 5 is
  // gone, and 1 is offline and gets no step. All masters come before the first origin, and
  // everything is in one configuration.
  EXPECT_EQ(takeLog(),
            (Log{"begin", "mirror 2 0", "mirror 3 2", "mirror 4 0", "origin 2 1920 0",
                 "origin 3 1920 0", "origin 4 0 1080", "origin 900 3200 0", "complete"}));
  EXPECT_FALSE(arrangement.isActive());
  EXPECT_TRUE(arrangement.mirrored().empty() && arrangement.previousOrigins().empty() &&
              arrangement.previousMasters().empty());
  EXPECT_EQ(arrangement.previousMainDisplay(), 1u) << "kept for the owner";
  EXPECT_EQ(server.find(2)->bounds, (DisplayBounds{1920, 0, 1280, 1024}));

  arrangement.deactivate();
  EXPECT_TRUE(takeLog().empty()) << "inactive: nothing";
}

TEST_F(ArrangementTest, RefusedRestoreIsCancelledWholeButStillEndsTheMode) {
  ASSERT_TRUE(arrangement.activate(kVirtual, false));
  takeLog();
  server.refuseStep = 3;  // the first origin step
  arrangement.deactivate();
  // The two mirror steps had been accepted, but the cancel drops them with the rest, so display 1
  // still mirrors the virtual one. The mode ends and its records are cleared all the same.
  EXPECT_EQ(takeLog(), (Log{"begin", "mirror 1 0", "mirror 2 0", "origin 1 0 0", "cancel"}));
  EXPECT_FALSE(arrangement.isActive());
  EXPECT_EQ(server.find(1)->master, kVirtual) << "nothing of the refused restore applied";
  EXPECT_TRUE(arrangement.previousOrigins().empty());
}

TEST_F(ArrangementTest, AttachedDisplayIsAdoptedAndRestoredToItsOwnOrigin) {
  ASSERT_TRUE(arrangement.activate(kVirtual, false));
  EXPECT_FALSE(arrangement.adoptNewDisplays(kVirtual)) << "nothing new";
  server.attach({6, {4480, 0, 1024, 768}});
  takeLog();
  ASSERT_TRUE(arrangement.adoptNewDisplays(kVirtual));
  // Only the new display is configured; 1 and 2 already mirror and are left alone.
  EXPECT_EQ(takeLog(), (Log{"begin", "mirror 6 900", "complete"}));
  // 0 stands for a display that mirrored no other.
  EXPECT_EQ(arrangement.previousMasters().at(6), 0u);
  EXPECT_EQ(arrangement.previousOrigins().at(6), (DisplayOrigin{4480, 0}));

  // A recorded display that stopped mirroring is mirrored again, records kept.
  server.find(2)->master = 0;
  // A position from during the mode. Recording display 2 afresh would replace 1920 with 5000 and
  // send it to the wrong place at the end.
  server.find(2)->bounds.x = 5000;
  ASSERT_TRUE(arrangement.adoptNewDisplays(kVirtual));
  EXPECT_EQ(arrangement.previousOrigins().at(2), (DisplayOrigin{1920, 0}));
  EXPECT_EQ(arrangement.mirrored(), (std::vector<std::uint32_t>{1, 2, 6}));
  takeLog();

  arrangement.deactivate();
  auto log = takeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "mirror 6 0"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "origin 6 4480 0"), log.end());
  EXPECT_FALSE(arrangement.adoptNewDisplays(kVirtual)) << "inactive";
}

TEST_F(ArrangementTest, WindowsGoBackAfterTheDelaysAndANewActivationCancels) {
  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  // The restore works from the frame saved at activation, so where the window has been since does
  // not matter.
  server.findWindow(100)->frame = {3300, 50, 800, 600};  // gathered on the virtual display
  arrangement.deactivate();
  takeLog();
  // The first restore is due 0.8 s after deactivation. The clock stands at 0.79, 0.81, 2.39 and
  // 2.41 s after the four advances, just before and just after each of the two restores.
  loop.advance(0.79);
  EXPECT_TRUE(takeLog().empty());
  loop.advance(0.02);
  EXPECT_EQ(takeLog(), (Log{"position 100 100 100", "size 100 800 600", "position 100 100 100"}));
  loop.advance(1.58);
  EXPECT_TRUE(takeLog().empty());
  loop.advance(0.02);
  EXPECT_EQ(takeLog().size(), 3u) << "second restore at about 2.4 s";
  EXPECT_FALSE(arrangement.restorePending());

  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  arrangement.deactivate();
  loop.advance(0.5);
  // This comes 0.5 s after deactivation, before the first restore is due. Had the timers survived,
  // they would pull windows off the virtual display during the new mode; advancing 5 s passes both
  // due times.
  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  takeLog();
  loop.advance(5);
  EXPECT_TRUE(takeLog().empty()) << "the pending restore was cancelled";
}

TEST(ArrangementGathering, WindowsKeepTheirOffsetAsFarAsTheyFitAndAreCappedToTheDisplay) {
  const DisplayBounds target{3200, 0, 1280, 800};
  const DisplayBounds own{1920, 0, 1280, 1024};
  struct Row {
    const char* what;
    DisplayBounds frame;
    DisplayBounds expected;
  };
  // In the second row the offset (1080, 900) would give x 4280, but the window must end at 4480,
  // so x is 4480 - 400 = 4080, and y is 800 - 300 = 500. The third row is cut to 1280 by 800 first
  // and then fits only at the corner. In the last row the offset of -120 is raised to 0.
  const Row rows[] = {
      {"fits at its offset", {2020, 50, 400, 300}, {3300, 50, 400, 300}},
      {"pushed left and up to fit", {3000, 900, 400, 300}, {4080, 500, 400, 300}},
      {"larger than the display", {1920, 0, 1600, 1000}, {3200, 0, 1280, 800}},
      {"reaching left of its display", {1800, 10, 400, 300}, {3200, 10, 400, 300}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PivraOnlyArrangement::SavedWindow saved{.window = 7, .frame = row.frame, .display = own};
    EXPECT_EQ(PivraOnlyArrangement::gatheredFrame(saved, target), row.expected);
  }
}

TEST_F(ArrangementTest, MaximisedWindowsAreMaximisedAgainOnTheVirtualDisplayAndBackHome) {
  server.findWindow(100)->maximized = true;
  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  ASSERT_EQ(arrangement.savedWindows().size(), 1u);
  EXPECT_TRUE(arrangement.savedWindows()[0].maximized);
  // Maximising comes last, after the plain frame has been set on the target display.
  EXPECT_EQ(takeLog().back(), "maximize 100");
  arrangement.deactivate();
  takeLog();
  loop.advance(0.8);
  // The plain frame is put back first here too, so the window has its old size and place
  // underneath the maximised state.
  EXPECT_EQ(takeLog(), (Log{"position 100 100 100", "size 100 800 600", "position 100 100 100",
                            "maximize 100"}));
}

TEST_F(ArrangementTest, WithoutWindowControlNothingIsSavedOrRestored) {
  server.windowControlAllowed = false;
  // Mirroring does not depend on window control and still succeeds. With no windows saved,
  // deactivation has nothing to schedule.
  ASSERT_TRUE(arrangement.activate(kVirtual, true));
  EXPECT_TRUE(arrangement.savedWindows().empty());
  arrangement.deactivate();
  EXPECT_FALSE(arrangement.restorePending());
}

// Minimised windows are kept, marked so: they are not gathered, but the window
// manager moves them too when the outputs change, so they are put back.
TEST_F(ArrangementTest, CollectKeepsOnlyStandardWindowsCentredOnTheGivenDisplays) {
  using W = SimulatedDisplayServer::Window;
  W minimized{2, {100, 100, 400, 300}};
  minimized.minimized = true;
  W fullScreen{3, {0, 0, 1920, 1080}};
  fullScreen.fullScreen = true;
  W dialog{4, {100, 100, 400, 300}};
  dialog.standard = false;
  W unreadable{5, {100, 100, 400, 300}};
  unreadable.frameReadable = false;
  // The flags after the id say whether the application is regular, whether it has terminated and
  // whether its windows can be read. The first application passes all three, so its windows are
  // judged one by one.
  server.applications = {
      {10,
       true,
       false,
       true,
       {{1, {100, 100, 400, 300}},
        minimized,
        fullScreen,
        dialog,
        unreadable,
        {6, {100, 100, 0, 300}},        // zero width
        {7, {3300, 100, 400, 300}},     // on the virtual display
        {8, {1720, 100, 400, 300}},     // centre x 1920: right edge of 1, left of 2
        {9, {-200, -150, 400, 300}}}},  // centre (0, 0): inside 1
      {20, false, false, true, {{21, {100, 100, 400, 300}}}},  // not a regular application
      {30, true, true, true, {{31, {100, 100, 400, 300}}}},    // terminated
      {40, true, false, false, {{41, {100, 100, 400, 300}}}},  // windows unreadable
  };
  // The virtual display is not in the given set, so window 7, centred at (3500, 250), is left out.
  auto saved = arrangement.collectWindows({1, 2});
  std::vector<std::uint64_t> ids;
  for (const auto& w : saved) ids.push_back(w.window);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 8, 9}));
  EXPECT_TRUE(saved[1].minimized);
  EXPECT_FALSE(saved[0].minimized);
}

TEST_F(ArrangementTest, CollectionIsBoundedPerApplicationAndInAll) {
  server.applications.clear();
  for (std::uint64_t a = 1; a <= 6; ++a) {
    SimulatedDisplayServer::Application app{a};
    for (std::uint64_t w = 0; w < 30; ++w) app.windows.push_back({a * 100 + w, {10, 10, 50, 50}});
    server.applications.push_back(app);
  }
  // 24 windows from each of the first five applications make 120, so the sixth is not reached.
  auto saved = arrangement.collectWindows({1});
  EXPECT_EQ(saved.size(), 120u);
  // Entry 23 is the 24th window of application 1, numbered 100 + 23. The next entry already
  // belongs to application 2.
  EXPECT_EQ(saved[23].window, 123u);
  EXPECT_EQ(saved[24].window, 200u) << "at most 24 looked at per application";
  EXPECT_EQ(server.windowReads, 120) << "stops as soon as 120 are kept";
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// The window port over the window manager: collecting fifteen windows of
// fifteen programs reads the window list once, each owner once and each
// state once (every read is a round trip made on the loop).
TEST(ArrangementLiveWindows, ACollectionReadsEachWindowOnce) {
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedDisplayServer server;
  server.displays = {{1, {0, 0, 1920, 1080}}, {kVirtual, {1920, 0, 1280, 800}}};
  int lists = 0, owners = 0, states = 0;
  DesktopWindowsPort port;
  port.clientWindows = [&] {
    ++lists;
    std::vector<WindowID> all;
    for (WindowID w = 1; w <= 15; ++w) all.push_back(w);
    return all;
  };
  // Each window gets a different owner, so a walk that listed the windows again for each program
  // would push the list count above one.
  port.owner = [&](WindowID w) {
    ++owners;
    return std::uint64_t{1000 + w};
  };
  port.isNormal = [](WindowID) { return true; };
  port.windowState = [&](WindowID) {
    ++states;
    return FrontWindowState{};
  };
  port.windowFrame = [](WindowID w) -> std::optional<GlobalRect> {
    // x runs from 10 to 150 and each window is 300 wide, so all fifteen are centred on display 1.
    return GlobalRect{10.0 * double(w), 10, 300, 200};
  };
  // Collecting only reads, so the two calls that change windows can stay empty.
  port.applyFrame = [](WindowID, const GlobalRect&, bool) {};
  port.maximize = [](WindowID) {};
  PivraOnlyArrangement arrangement{loop, server.displayConfiguration(),
                                   PivraOnlyArrangement::liveWindows(port)};
  EXPECT_EQ(arrangement.collectWindows({1}).size(), 15u);
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(owners, 15);
  EXPECT_EQ(states, 15);
}

}  // namespace
}  // namespace kiv
