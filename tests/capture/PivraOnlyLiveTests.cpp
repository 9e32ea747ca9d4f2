// The three components through their live ports on a real X server (an Xorg
// of the test's own with the dummy driver): the whole Pivra-only round trip.

#include <gtest/gtest.h>

#include <filesystem>

#include "capture/OtherDisplaysDarkener.h"
#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Gamma.h"
#include "platform/x11/display/X11Mirroring.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "tests/support/PrivateXorg.h"

namespace kiv {
namespace {

using test::runXrandr;

// Unwraps an opened port, or records the error and returns null. ASSERT macros need a function
// returning void, so the failure is added here without stopping and the caller has to check for
// null.
template <typename T>
std::unique_ptr<T> take(std::variant<std::unique_ptr<T>, X11DisplayError> opened) {
  if (auto* error = std::get_if<X11DisplayError>(&opened)) {
    ADD_FAILURE() << description(*error);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<T>>(opened));
}

TEST(PivraOnlyLive, VirtualDisplayMirroringAndDarknessRoundTrip) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  const auto display = xorg.name();
  // Two real outputs of 1280 by 800 side by side, the second using a mode defined here by its
  // timings.
  runXrandr(display, {"--output", "DUMMY0", "--mode", "1280x800"});
  runXrandr(display, {"--newmode", "pivra1280", "83.50", "1280", "1352", "1480", "1680", "800",
                      "803", "809", "831", "-hsync", "+vsync"});
  runXrandr(display, {"--addmode", "DUMMY1", "pivra1280"});
  runXrandr(display, {"--output", "DUMMY1", "--mode", "pivra1280", "--pos", "1280x0"});

  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/pivra-live-XXXXXX";
  std::filesystem::path folder = mkdtemp(pattern);
  MainLoop loop;
  {
    // Declared before the three ports that use it, so it is destroyed after them. The block also
    // ends before the folder with its file is deleted.
    X11DisplayUndo undo(folder / "display-undo.txt");
    auto monitors = take(X11VirtualMonitor::open(display, loop, undo));
    auto mirroring = take(X11Mirroring::open(display, undo));
    auto gamma = take(X11Gamma::open(display, undo));
    ASSERT_TRUE(monitors && mirroring && gamma);

    PivraDisplay pivra(PivraDisplay::liveMonitors(*monitors),
                       [&loop](auto fn) { loop.post(std::move(fn)); });
    // The window port is left empty, which goes with the false passed to activate below: this test
    // moves no windows.
    PivraOnlyArrangement arrangement(loop, PivraOnlyArrangement::liveDisplays(*mirroring), {});
    // The store callback does nothing, so saved brightness is not covered here.
    OtherDisplaysDarkener darkener(OtherDisplaysDarkener::liveHardware(*gamma), [](auto&) {}, {});

    ASSERT_TRUE(pivra.isSupported());
    ASSERT_TRUE(pivra.enable(PivraDisplaySize::balanced));
    auto virtualID = *pivra.displayID();
    auto online = mirroring->onlineDisplays();
    // The two outputs and the new virtual display.
    ASSERT_EQ(online.size(), 3u);
    std::set<std::uint32_t> others;
    for (auto id : online)
      if (id != virtualID) others.insert(id);
    auto origins = std::map<std::uint32_t, X11DisplayRect>{};
    // Read before activation, because a mirroring display takes over the bounds of the virtual one
    // and its own place could no longer be read.
    for (auto id : others) origins[id] = *mirroring->bounds(id);

    ASSERT_TRUE(arrangement.activate(virtualID, false));
    for (auto id : others) {
      EXPECT_EQ(mirroring->mirrorMaster(id), virtualID);
      EXPECT_EQ(mirroring->bounds(id), mirroring->bounds(virtualID));
    }
    EXPECT_FALSE(arrangement.adoptNewDisplays(virtualID)) << "everything mirrors already";

    EXPECT_TRUE(darkener.setDarkened(others));
    for (auto id : others) EXPECT_TRUE(gamma->isBlack(id));
    darkener.reassertDarkness();

    // The steps are undone in reverse: darkness, then mirroring, then the virtual display.
    // Removing that display first would take away the master the others still mirror.
    EXPECT_TRUE(darkener.setDarkened({}));
    for (auto id : others) EXPECT_FALSE(gamma->isBlack(id));
    arrangement.deactivate();
    for (auto id : others) {
      EXPECT_EQ(mirroring->bounds(id), origins[id]);
      EXPECT_EQ(mirroring->mirrorMaster(id), 0u);
    }
    pivra.disable();
    EXPECT_EQ(mirroring->onlineDisplays().size(), 2u);
    // Each port was given this undo record, so an empty one shows that darkness, mirroring and the
    // virtual display have all been taken back.
    EXPECT_TRUE(undo.record().empty()) << "nothing left to undo";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
