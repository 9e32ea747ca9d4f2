/*
 * Checks the life of the one virtual display: enabling creates it or resizes the existing one, and
 * disabling or destroying the controller removes it. A removal from outside is not reported at
 * once; a notice is posted to the loop and reaches onTerminated when the loop runs. The tests use
 * the gap between the two to disable, re-enable or destroy the controller, after which the notice
 * must have no effect. A table test covers the sizes with their raw names and labels.
 */
#include "capture/PivraDisplay.h"

#include <gtest/gtest.h>

#include "capture/SimulatedDisplayServer.h"
#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

TEST(PivraDisplaySize, CasesModesAndLabels) {
  struct Row {
    PivraDisplaySize size;
    const char* raw;
    int width, height;
    const char* label;
  };
  const Row rows[] = {
      {PivraDisplaySize::largerText, "largerText", 960, 600, "Larger text \u00B7 960 \u00D7 600"},
      {PivraDisplaySize::balanced, "balanced", 1280, 800, "Balanced \u00B7 1280 \u00D7 800"},
      {PivraDisplaySize::moreSpace, "moreSpace", 1440, 900, "More space \u00B7 1440 \u00D7 900"},
  };
  ASSERT_EQ(allPivraDisplaySizes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(allPivraDisplaySizes[i], row.size) << "declaration order";
    EXPECT_EQ(rawValue(row.size), row.raw);
    EXPECT_EQ(pivraDisplaySize(row.raw), row.size);
    EXPECT_EQ(width(row.size), row.width);
    EXPECT_EQ(height(row.size), row.height);
    EXPECT_EQ(label(row.size), row.label);
  }
  // Matching is exact: another case, a trailing space, an empty text or the words of the label are
  // all refused.
  for (const char* text : {"Balanced", "BALANCED", "balanced ", "", "larger text"})
    EXPECT_FALSE(pivraDisplaySize(text)) << "'" << text << "' names no size";
}

class PivraDisplayTest : public ::testing::Test {
 protected:
  PivraDisplayTest() {
    server.displays.push_back({1, {0, 0, 1920, 1080}, 0, "A", 0.5f});
    // Posted tasks wait in the loop until a test runs it, which gives the tests control over when
    // a notice arrives.
    display = std::make_unique<PivraDisplay>(server.monitors(),
                                             [this](auto fn) { loop.post(std::move(fn)); });
    display->onTerminated = [this] { ++terminations; };
  }
  // Members are destroyed in reverse order, so the controller goes before the loop and the server
  // it still uses while removing its display.
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedDisplayServer server;
  std::unique_ptr<PivraDisplay> display;
  int terminations = 0;
};

TEST_F(PivraDisplayTest, EnableMakesOneDisplayAndLaterOnlyResizes) {
  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  EXPECT_EQ(display->displayID(), SimulatedDisplayServer::virtualDisplayID);
  EXPECT_TRUE(display->enable(PivraDisplaySize::largerText));
  // The first enable creates the display and then applies the size as a separate step. The second
  // finds a display and only applies the size.
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"create 1280x800", "resize 1280x800", "resize 960x600"}));
  // A refused size leaves the display in place and reports false.
  server.refuseResize = true;
  EXPECT_FALSE(display->enable(PivraDisplaySize::moreSpace));
  EXPECT_TRUE(display->displayID());
  // The width is still that of largerText, the last size accepted.
  EXPECT_EQ(server.find(SimulatedDisplayServer::virtualDisplayID)->bounds.width, 960);
}

TEST_F(PivraDisplayTest, RefusalsMakeNothing) {
  EXPECT_FALSE(display->applySize(PivraDisplaySize::balanced)) << "off: nothing to size";
  server.refuseVirtual = true;
  EXPECT_FALSE(display->enable(PivraDisplaySize::balanced));
  EXPECT_FALSE(display->displayID());
  EXPECT_TRUE(server.log.empty());

  SimulatedDisplayServer unsupported;
  PivraDisplay other(unsupported.monitors(), [](auto) {});
  // Support is switched off only after construction, so the false below also shows that the
  // constructor has not asked yet. The first answer then holds for the life of the controller, and
  // enable follows it even though the server has changed.
  unsupported.virtualSupported = false;
  EXPECT_FALSE(other.isSupported());
  unsupported.virtualSupported = true;
  EXPECT_FALSE(other.isSupported()) << "asked once and kept";
  EXPECT_FALSE(other.enable(PivraDisplaySize::balanced));
  EXPECT_TRUE(unsupported.log.empty()) << "the server is not touched";
}

TEST_F(PivraDisplayTest, RemovalIsReportedOnceFromTheLoop) {
  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  server.removeVirtualExternally();
  EXPECT_EQ(terminations, 0) << "reported from a posted task";
  loop.runUntilIdle();
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(display->displayID());
}

TEST_F(PivraDisplayTest, LateNoticeAfterDisableOrReEnableChangesNothing) {
  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  // The display is gone, but the controller has not been told. Disabling now makes the waiting
  // notice stale.
  server.removeVirtualExternally();  // notice posted, not yet run
  display->disable();
  loop.runUntilIdle();
  EXPECT_EQ(terminations, 0);

  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  server.removeVirtualExternally();
  display->disable();
  // The simulated virtual display has a constant id, so the id alone cannot tell the new display
  // from the one the notice is about.
  ASSERT_TRUE(display->enable(PivraDisplaySize::largerText));  // a new display
  loop.runUntilIdle();
  EXPECT_EQ(terminations, 0) << "the notice was about the earlier display";
  EXPECT_TRUE(display->displayID());
}

TEST_F(PivraDisplayTest, OwnerMayDropTheControllerInsideOnTerminated) {
  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  // The callback destroys the controller that holds it, so the code that calls it must not use any
  // member afterwards.
  display->onTerminated = [this] { display.reset(); };
  server.removeVirtualExternally();
  loop.runUntilIdle();
  EXPECT_FALSE(display);
}

TEST_F(PivraDisplayTest, DestroyingTheControllerRemovesTheDisplay) {
  ASSERT_TRUE(display->enable(PivraDisplaySize::balanced));
  server.removeVirtualExternally();  // a notice still in flight
  // The posted task outlives the controller, so it must be able to run without reaching the
  // destroyed object.
  display.reset();
  loop.runUntilIdle();
  EXPECT_EQ(terminations, 0);

  auto again = std::make_unique<PivraDisplay>(server.monitors(), [](auto) {});
  ASSERT_TRUE(again->enable(PivraDisplaySize::balanced));
  server.log.clear();
  // Here the display still exists, so the destructor itself has to remove it.
  again.reset();
  EXPECT_EQ(server.log, std::vector<std::string>{"remove"});
  EXPECT_FALSE(server.find(SimulatedDisplayServer::virtualDisplayID));
}

}  // namespace
}  // namespace kiv
