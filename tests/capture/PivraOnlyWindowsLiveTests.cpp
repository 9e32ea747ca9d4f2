// The Pivra-only mode on a real X server (an Xorg of the test's own with the
// dummy driver) with openbox and an application window: the window is gathered
// onto the Pivra Display, the real output shows that area so that a click
// reaches the window there, and everything goes back afterwards. The dummy
// driver has no scaling transforms: a Pivra size none of its modes has is
// refused and rolled back whole.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Mirroring.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "platform/x11/windows/X11FrontWindow.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ThreadWrites.h"
#include "tests/support/TimerLag.h"

// Xlib's macros clash with GoogleTest: last.
#include "tests/support/Openbox.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace kiv {
namespace {

template <typename T>
std::unique_ptr<T> take(std::variant<std::unique_ptr<T>, X11DisplayError> opened) {
  if (auto* error = std::get_if<X11DisplayError>(&opened)) {
    ADD_FAILURE() << description(*error);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<T>>(opened));
}

// The rectangle DUMMY0's CRTC scans, or an empty one.
X11DisplayRect dummy0(Display* d) {
  X11DisplayRect rect;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int o = 0; resources && o < resources->noutput; ++o) {
    XRROutputInfo* output = XRRGetOutputInfo(d, resources, resources->outputs[o]);
    if (output && std::string(output->name) == "DUMMY0" && output->crtc) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc);
      if (crtc) rect = {crtc->x, crtc->y, int(crtc->width), int(crtc->height)};
      if (crtc) XRRFreeCrtcInfo(crtc);
    }
    if (output) XRRFreeOutputInfo(output);
  }
  if (resources) XRRFreeScreenResources(resources);
  return rect;
}

struct PivraOnlyWindowsLive : ::testing::Test {
  void SetUp() override {
    START_XORG_OR_SKIP(xorg);
    test::runXrandr(xorg.name(), {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"});
    auto opened = X11Connection::open(xorg.name());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
    connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    client = connection->display();
    openbox = std::make_unique<test::Openbox>(xorg.name());
    ASSERT_TRUE(openbox->waitUntilManaging(client)) << "openbox did not start (package openbox)";
    char pattern[] = "/tmp/pivra-gather-XXXXXX";
    folder = mkdtemp(pattern);
    undo = std::make_unique<X11DisplayUndo>(folder / "display-undo.txt");
    monitors = take(X11VirtualMonitor::open(xorg.name(), loop, *undo));
    mirroring = take(X11Mirroring::open(xorg.name(), *undo));
    ASSERT_TRUE(monitors && mirroring);
    auto windowsPort = X11FrontWindow::openWindows(xorg.name(), &loop);
    ASSERT_TRUE(std::holds_alternative<DesktopWindowsPort>(windowsPort));
    pivra = std::make_unique<PivraDisplay>(PivraDisplay::liveMonitors(*monitors),
                                           [this](auto fn) { loop.post(std::move(fn)); });
    arrangement = std::make_unique<PivraOnlyArrangement>(
        loop, PivraOnlyArrangement::liveDisplays(*mirroring),
        PivraOnlyArrangement::liveWindows(std::get<DesktopWindowsPort>(windowsPort)));
  }
  void TearDown() override {
    arrangement.reset();
    pivra.reset();
    mirroring.reset();
    monitors.reset();
    undo.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // Notes `home` as the window's home in the undo record (as gathering does)
  // and moves the window away from it; true once it is away.
  bool moveAwayFromNotedHome(Window window, const DesktopRect& home) {
    auto port = std::get<DesktopWindowsPort>(X11FrontWindow::openWindows(xorg.name()));
    if (!mirroring->noteWindowHomes({{window, std::int32_t(home.x), std::int32_t(home.y),
                                      std::int32_t(home.width), std::int32_t(home.height), false}}))
      return false;
    const DesktopRect away{900, 500, home.width, home.height};
    port.applyFrame(window, away, true);
    return loop.runUntil([&] { return frameOf(window) == away; }, 10);
  }

  // A white application window at (x, y), 400 × 300 inside a border of
  // `border` pixels, that records clicks.
  Window addWindow(int x = 100, int y = 120, unsigned border = 0) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(client, DefaultScreen(client));
    attributes.event_mask = ButtonPressMask;
    Window window =
        XCreateWindow(client, DefaultRootWindow(client), x, y, 400, 300, border, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(client, window, "gathered");
    XMapWindow(client, window);
    XSync(client, False);
    EXPECT_TRUE(loop.runUntil([&] { return test::Openbox::managed(client, window); }, 10));
    return window;
  }

  std::optional<DesktopRect> frameOf(Window window) {
    auto port = std::get<DesktopWindowsPort>(X11FrontWindow::openWindows(xorg.name()));
    return port.windowFrame(window);
  }

  // Where the pointer lands (x) when moved to (x, y).
  int pointerAfterMotionTo(int x, int y) {
    XTestFakeMotionEvent(client, DefaultScreen(client), x, y, CurrentTime);
    XSync(client, False);
    Window root = 0, child = 0;
    int rootX = -1, rootY = -1, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(client, DefaultRootWindow(client), &root, &child, &rootX, &rootY, &winX, &winY,
                  &mask);
    return rootX;
  }

  bool clickReaches(Window window, int x, int y) {
    while (XPending(client)) {
      XEvent drop;
      XNextEvent(client, &drop);
    }
    XTestFakeMotionEvent(client, DefaultScreen(client), x, y, CurrentTime);
    XTestFakeButtonEvent(client, 1, True, CurrentTime);
    XTestFakeButtonEvent(client, 1, False, CurrentTime);
    XSync(client, False);
    bool reached = false;
    loop.runUntil(
        [&] {
          while (XPending(client)) {
            XEvent event;
            XNextEvent(client, &event);
            if (event.type == ButtonPress && event.xbutton.window == window) reached = true;
          }
          return reached;
        },
        5);
    return reached;
  }

  test::PrivateXorg xorg{PIVRA_XORG_DUMMY_CONF};
  std::unique_ptr<X11Connection> connection;
  Display* client = nullptr;
  std::unique_ptr<test::Openbox> openbox;
  std::filesystem::path folder;
  MainLoop loop;
  std::unique_ptr<X11DisplayUndo> undo;
  std::unique_ptr<X11VirtualMonitor> monitors;
  std::unique_ptr<X11Mirroring> mirroring;
  std::unique_ptr<PivraDisplay> pivra;
  std::unique_ptr<PivraOnlyArrangement> arrangement;
};

TEST_F(PivraOnlyWindowsLive, WindowsGatherOnTheShownPivraDisplayAndGoBack) {
  Window window = addWindow();
  std::optional<DesktopRect> before;
  ASSERT_TRUE(loop.runUntil([&] { return (before = frameOf(window)).has_value(); }, 5));
  ASSERT_TRUE(pivra->enable(PivraDisplaySize::balanced));
  const auto virtualID = *pivra->displayID();
  const auto area = *mirroring->bounds(virtualID);
  EXPECT_EQ(area, (X11DisplayRect{1920, 0, 1280, 800}));

  // Unshown, the area cannot be reached: the server keeps the pointer out.
  EXPECT_LT(pointerAfterMotionTo(1920 + 300, 300), 1920);

  ASSERT_TRUE(arrangement->activate(virtualID, true));
  ASSERT_EQ(arrangement->savedWindows().size(), 1u);
  EXPECT_EQ(dummy0(client), area) << "DUMMY0 shows the Pivra area in a mode of its size";
  const DesktopRect pivraRect{double(area.x), double(area.y), double(area.width),
                              double(area.height)};
  std::optional<DesktopRect> gathered;
  EXPECT_TRUE(loop.runUntil(
      [&] {
        gathered = frameOf(window);
        return gathered && gathered->x >= pivraRect.x && gathered->maxX() <= pivraRect.maxX() &&
               gathered->y >= pivraRect.y && gathered->maxY() <= pivraRect.maxY();
      },
      10))
      << "the window lies inside the Pivra Display";
  ASSERT_TRUE(gathered);
  // Its picture is in the framebuffer area the phone streams.
  const int cx = int(gathered->x + gathered->width / 2),
            cy = int(gathered->y + gathered->height / 2);
  XImage* image = XGetImage(client, DefaultRootWindow(client), cx, cy, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(image);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, 0xffffffu);
  XDestroyImage(image);
  EXPECT_EQ(pointerAfterMotionTo(cx, cy), cx);
  EXPECT_TRUE(clickReaches(window, cx, cy)) << "a click at the window's centre reaches it";

  arrangement->deactivate();
  EXPECT_EQ(dummy0(client), (X11DisplayRect{0, 0, 1920, 1080}));
  std::optional<DesktopRect> after;
  EXPECT_TRUE(loop.runUntil([&] { return (after = frameOf(window)) == before; }, 10))
      << "the window is back where it was";
  EXPECT_FALSE(undo->record().windows.empty()) << "its home is kept until the second restore";
  EXPECT_TRUE(loop.runUntil([&] { return !arrangement->restorePending(); }, 10));
  pivra->disable();
  EXPECT_TRUE(undo->record().empty());
}

// On and off five times: each window comes back to the pixel, whatever its
// border, and a maximised one stays maximised.
TEST_F(PivraOnlyWindowsLive, WindowsComeBackToThePixelAfterFiveCycles) {
  const Window plain = addWindow(201, 170, 0);
  const Window bordered = addWindow(300, 260, 6);
  const Window maximized = addWindow(500, 300, 1);
  auto port = std::get<DesktopWindowsPort>(X11FrontWindow::openWindows(xorg.name()));
  port.maximize(maximized);
  ASSERT_TRUE(loop.runUntil([&] { return port.windowState(maximized).maximized; }, 10));
  const std::vector<Window> windows{plain, bordered, maximized};
  std::vector<std::optional<DesktopRect>> before;
  for (Window w : windows) before.push_back(frameOf(w));
  // The maximised window's frame settles once openbox has laid it out.
  ASSERT_TRUE(loop.runUntil([&] { return frameOf(maximized) == before[2]; }, 5));
  ASSERT_TRUE(pivra->enable(PivraDisplaySize::balanced));
  const auto virtualID = *pivra->displayID();
  const auto area = *mirroring->bounds(virtualID);
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(arrangement->activate(virtualID, true));
    ASSERT_EQ(arrangement->savedWindows().size(), 3u);
    EXPECT_TRUE(loop.runUntil(
        [&] {
          auto f = frameOf(bordered);
          return f && f->x >= area.x && f->maxX() <= area.x + area.width;
        },
        10))
        << "gathered";
    arrangement->deactivate();
    // The window manager takes a maximised window through its normal frame
    // on the way back, in its own time: waited for by frames and state.
    std::vector<std::optional<DesktopRect>> after;
    loop.runUntil(
        [&] {
          after.clear();
          for (Window w : windows) after.push_back(frameOf(w));
          return after == before && !arrangement->restorePending() &&
                 port.windowState(maximized).maximized;
        },
        10);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      ASSERT_TRUE(before[i] && after[i]);
      std::printf("cycle %d window %zu: %g,%g %gx%g -> %g,%g %gx%g\n", cycle, i, before[i]->x,
                  before[i]->y, before[i]->width, before[i]->height, after[i]->x, after[i]->y,
                  after[i]->width, after[i]->height);
      EXPECT_EQ(after[i], before[i]) << "window " << i;
    }
    EXPECT_TRUE(port.windowState(maximized).maximized) << "still maximised";
  }
  pivra->disable();
}

// What opening the virtual display writes on the loop with a record to put
// back (20 measured); the put-back itself never runs there.
constexpr double kLaunchWrites = 30;

// A run that died with a window gathered left its home in the undo record:
// the next launch puts the window back, on the undo's worker, and opening the
// virtual display (which restores the record) holds the loop only for the
// displays' few requests, not while the window manager settles the window.
TEST_F(PivraOnlyWindowsLive, AnEarlierRunsWindowsGoBackAtLaunchWithoutHoldingTheLoop) {
  const Window window = addWindow(100, 120);
  const auto home = frameOf(window);
  ASSERT_TRUE(home);
  ASSERT_TRUE(moveAwayFromNotedHome(window, *home));

  X11DisplayUndo relaunched(folder / "display-undo.txt");
  ASSERT_EQ(relaunched.record().windows.size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<X11VirtualMonitor> opened;
  const double writes = test::writesIn(
      [&] { opened = take(X11VirtualMonitor::open(xorg.name(), loop, relaunched)); });
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(opened);
  std::printf(
      "opening with an earlier run's window to put back: %.0f writes on the loop, %.1f ms\n",
      writes, held * 1000);
  // The displays' own requests; the put-back waiting for the window manager
  // on this thread would add a round trip every 10 ms for at least two 100 ms
  // looks, and its moves.
  EXPECT_GE(writes, 0);
  EXPECT_LE(writes, kLaunchWrites) << "the launch waited for the window manager";
  EXPECT_TRUE(loop.runUntil([&] { return frameOf(window) == home; }, 10)) << "the window is home";
  EXPECT_TRUE(loop.runUntil([&] { return relaunched.record().empty(); }, 10))
      << "the record is emptied once the window is back";
}

// A launch killed while its worker puts the windows back (the window manager
// hung, so the put-back is certainly under way) leaves their homes in the
// record: the next launch puts them back. The displays, back before the
// worker began, are no longer in it.
TEST_F(PivraOnlyWindowsLive, ALaunchKilledWhileItPutsWindowsBackLeavesThemToTheNext) {
  const Window window = addWindow(100, 120);
  const auto home = frameOf(window);
  ASSERT_TRUE(home);
  ASSERT_TRUE(moveAwayFromNotedHome(window, *home));
  const auto path = folder / "display-undo.txt";
  ASSERT_EQ(X11DisplayUndo(path).record().windows.size(), 1u);

  openbox->pause(true);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t launch = fork();
  if (launch == 0) {
    MainLoop childLoop;
    X11DisplayUndo childUndo(path);
    auto opened = X11VirtualMonitor::open(xorg.name(), childLoop, childUndo);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_GT(launch, 0);
  close(ready[1]);
  char byte = 0;
  const bool launched = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  kill(launch, SIGKILL);
  waitpid(launch, nullptr, 0);
  openbox->pause(false);
  ASSERT_TRUE(launched) << "the second launch did not open the display";
  X11DisplayUndo third(path);
  EXPECT_EQ(third.record().windows.size(), 1u) << "the homes left for the next launch";
  EXPECT_FALSE(third.record().virtualMonitor);
  EXPECT_TRUE(third.record().crtcs.empty());
  auto opened = take(X11VirtualMonitor::open(xorg.name(), loop, third));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(loop.runUntil([&] { return frameOf(window) == home; }, 20)) << "the window is home";
  EXPECT_TRUE(loop.runUntil([&] { return third.record().empty(); }, 20));
}

// Ten maximised windows gathered onto the Pivra Display and put back: the
// window manager leaves each maximised state in its own time, and the loop
// runs on meanwhile. The figure asserted is how many writes the loop thread
// made in the gathering and the restoring (their own requests to the server, if
// they sent any), which a loaded machine does not change; the worst lateness of
// a 10 ms timer meanwhile is printed.
TEST_F(PivraOnlyWindowsLive, GatheringMaximisedWindowsDoesNotHoldTheLoop) {
  auto port = std::get<DesktopWindowsPort>(X11FrontWindow::openWindows(xorg.name()));
  std::vector<Window> windows;
  for (int i = 0; i < 10; ++i) windows.push_back(addWindow(60 + 40 * i, 60 + 30 * i, 1));
  for (Window w : windows) port.maximize(w);
  const auto allMaximized = [&] {
    return std::all_of(windows.begin(), windows.end(),
                       [&](Window w) { return port.windowState(w).maximized; });
  };
  ASSERT_TRUE(loop.runUntil(allMaximized, 10));
  ASSERT_TRUE(pivra->enable(PivraDisplaySize::balanced));
  const auto virtualID = *pivra->displayID();
  const auto area = *mirroring->bounds(virtualID);
  const DesktopRect pivraRect{double(area.x), double(area.y), double(area.width),
                              double(area.height)};
  std::vector<std::uint32_t> others;
  for (auto id : mirroring->onlineDisplays())
    if (id != virtualID) others.push_back(id);
  const auto saved = arrangement->collectWindows(others);
  ASSERT_EQ(saved.size(), windows.size());
  ASSERT_TRUE(saved.front().maximized);

  double gathering = -1, restoring = -1;
  auto gather = loop.after(0.05, [&] {
    gathering = test::writesIn([&] { arrangement->gatherWindows(saved, pivraRect); });
  });
  const double worst = test::runMeasuringTimerLag(loop, 0.5);
  // The window manager moves them in its own time (long on a loaded machine).
  const bool gathered = loop.runUntil(
      [&] {
        return allMaximized() && std::all_of(windows.begin(), windows.end(), [&](Window w) {
                 auto f = port.windowFrame(w);
                 return f && f->x >= pivraRect.x && f->maxX() <= pivraRect.maxX();
               });
      },
      60);
  auto restore = loop.after(
      0, [&] { restoring = test::writesIn([&] { arrangement->restoreWindows(saved); }); });
  loop.runUntil([&] { return restoring >= 0; }, 60);
  std::printf(
      "ten maximised windows: gathering made %.0f writes on the loop, restoring %.0f; worst "
      "lateness of a 10 ms timer %.1f ms\n",
      gathering, restoring, worst * 1000);
  EXPECT_TRUE(gathered) << "every window maximised on the Pivra Display";
  EXPECT_GE(gathering, 0);
  EXPECT_GE(restoring, 0);
  // Queued, the two only post to the loop (one write each); sent at once,
  // each window's requests and round trips write to the server (51 writes for
  // the ten windows, each way). The timer's lateness shows neither apart from
  // load (5 to 30 ms either way): printed only.
  EXPECT_LE(gathering + restoring, 4) << "the gathering and the restore held the loop";
  EXPECT_TRUE(loop.runUntil(
      [&] {
        for (const auto& s : saved)
          if (frameOf(s.window) != s.frame || !port.windowState(s.window).maximized) return false;
        return true;
      },
      60))
      << "every window is back, maximised";
  pivra->disable();
}

// The Pivra Display shrinks while the mode is on: the gathered windows are
// gathered into the smaller area again, none left past its edges, and their
// homes stay the ones from before the mode.
TEST_F(PivraOnlyWindowsLive, ShrinkingTheAreaWhileOnGathersTheWindowsIntoIt) {
  const std::vector<Window> windows{addWindow(1300, 600, 0), addWindow(200, 100, 2)};
  std::vector<std::optional<DesktopRect>> before;
  for (Window w : windows) before.push_back(frameOf(w));
  ASSERT_TRUE(pivra->enable(PivraDisplaySize::balanced));
  const auto virtualID = *pivra->displayID();
  ASSERT_TRUE(arrangement->activate(virtualID, true));
  ASSERT_EQ(arrangement->savedWindows().size(), windows.size());
  const auto inside = [&](const X11DisplayRect& area) {
    for (Window w : windows) {
      auto f = frameOf(w);
      if (!f || f->x < area.x || f->maxX() > area.x + area.width || f->y < area.y ||
          f->maxY() > area.y + area.height)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(loop.runUntil([&] { return inside(*mirroring->bounds(virtualID)); }, 10));
  EXPECT_FALSE(arrangement->followVirtualDisplay(virtualID)) << "same bounds: nothing to do";

  ASSERT_TRUE(pivra->applySize(PivraDisplaySize::largerText));
  const auto smaller = *mirroring->bounds(virtualID);
  ASSERT_EQ(smaller.width, 960);
  EXPECT_TRUE(arrangement->followVirtualDisplay(virtualID));
  EXPECT_TRUE(loop.runUntil([&] { return inside(smaller); }, 10))
      << "every window lies inside the smaller Pivra Display";
  for (Window w : windows) {
    auto f = frameOf(w);
    ASSERT_TRUE(f);
    std::printf("gathered into 960 x 600 at %g,%g %gx%g\n", f->x, f->y, f->width, f->height);
  }

  arrangement->deactivate();
  std::vector<std::optional<DesktopRect>> after;
  EXPECT_TRUE(loop.runUntil(
      [&] {
        after.clear();
        for (Window w : windows) after.push_back(frameOf(w));
        return after == before;
      },
      10))
      << "the homes are those from before the mode";
  EXPECT_TRUE(loop.runUntil([&] { return !arrangement->restorePending(); }, 10));
  pivra->disable();
}

TEST_F(PivraOnlyWindowsLive, ASizeTheOutputHasNoModeForIsRefusedWhole) {
  // DUMMY0 is given a 1440 × 900 mode, DUMMY1 has only 1280 × 800: DUMMY0's
  // change is made first, DUMMY1 would need a scaling transform, which the
  // dummy driver refuses, so DUMMY0 must be put back too.
  test::runXrandr(xorg.name(), {"--newmode", "pivra1440", "106.50", "1440", "1520", "1672", "1904",
                                "900", "903", "909", "934", "-hsync", "+vsync"});
  test::runXrandr(xorg.name(), {"--addmode", "DUMMY0", "pivra1440"});
  test::runXrandr(xorg.name(), {"--newmode", "pivra1280", "83.50", "1280", "1352", "1480", "1680",
                                "800", "803", "809", "831", "-hsync", "+vsync"});
  test::runXrandr(xorg.name(), {"--addmode", "DUMMY1", "pivra1280"});
  test::runXrandr(xorg.name(), {"--output", "DUMMY1", "--mode", "pivra1280", "--pos", "1920x0"});
  Window window = addWindow();
  std::optional<DesktopRect> before;
  ASSERT_TRUE(loop.runUntil([&] { return (before = frameOf(window)).has_value(); }, 5));
  ASSERT_TRUE(pivra->enable(PivraDisplaySize::moreSpace));
  const auto virtualID = *pivra->displayID();
  EXPECT_FALSE(arrangement->activate(virtualID, true));
  EXPECT_FALSE(arrangement->isActive());
  // The reason names the output and the size it lacks, and the way to add it.
  EXPECT_EQ(PivraOnlyArrangement::liveDisplays(*mirroring).lastRefusal(),
            "DUMMY1 has no 1440 \u00d7 900 mode, and its driver can\u2019t scale 1280 \u00d7 800 "
            "to that size. Add a 1440 \u00d7 900 mode to DUMMY1 with xrandr --newmode and "
            "--addmode.");
  EXPECT_EQ(dummy0(client), (X11DisplayRect{0, 0, 1920, 1080})) << "rolled back";
  EXPECT_TRUE(undo->record().crtcs.empty());
  EXPECT_EQ(frameOf(window), before) << "no window moved";
  pivra->disable();
}

}  // namespace
}  // namespace kiv
