#include "platform/x11/windows/X11FrontWindow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "capture/WindowArranger.h"
#include "platform/loop/MainLoop.h"
#include "tests/support/PagerRequests.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include them last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "tests/support/Openbox.h"

namespace kiv {
namespace {

using WindowArranger::Failure;
using WindowArranger::Layout;

struct ArrangerServer : ::testing::Test {
  void SetUp() override {
    SKIP_WITHOUT_X_SERVER();
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    auto opened = X11Connection::open(server.name());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
    connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    client = connection->display();
    auto port = X11FrontWindow::open(server.name(), &loop);
    ASSERT_TRUE(std::holds_alternative<FrontWindowPort>(port));
    windows = std::get<FrontWindowPort>(port);
  }

  // Runs the port's loop until `predicate` holds or five seconds pass: the
  // window manager acts on its own time.
  bool eventually(const std::function<bool()>& predicate) { return loop.runUntil(predicate, 5); }

  Atom atom(const char* name) { return XInternAtom(client, name, False); }

  std::vector<unsigned long> property(Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(client, window, atom(name), 0, 1024, False, type, &actual, &format,
                           &count, &left, &data) == Success &&
        data && format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      items.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return items;
  }

  bool managed(Window window) {
    auto list = property(DefaultRootWindow(client), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(list.begin(), list.end(), window) != list.end();
  }

  // Starts openbox and waits until it manages windows: a window mapped while it
  // is still starting can be missed, so a probe window is mapped again until
  // it shows up in the client list.
  void startOpenbox() {
    openbox = std::make_unique<test::Openbox>(server.name());
    ASSERT_TRUE(openbox->waitUntilManaging(client)) << "openbox did not start (package openbox)";
  }

  // A panel along the top of the screen from x = 0 to `endX`, 40 points high.
  void addTopPanel(unsigned long endX = 1279) {
    Window panel =
        XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, endX + 1, 40, 0, 0, 0);
    const unsigned long dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(client, panel, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    const unsigned long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, endX, 0, 0};
    XChangeProperty(client, panel, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XMapWindow(client, panel);
    XSync(client, False);
  }

  // A new window, made active; `fixedSize` sets equal minimum and maximum sizes.
  Window addWindow(bool fixedSize = false) {
    Window window =
        XCreateSimpleWindow(client, DefaultRootWindow(client), 50, 60, 300, 200, 0, 0, 0xffffff);
    XStoreName(client, window, "arranger test");
    if (fixedSize) {
      XSizeHints hints{};
      hints.flags = PMinSize | PMaxSize;
      hints.min_width = hints.max_width = 300;
      hints.min_height = hints.max_height = 200;
      XSetWMNormalHints(client, window, &hints);
    }
    XWMHints* wmHints = XAllocWMHints();
    wmHints->flags = InputHint;
    wmHints->input = True;
    XSetWMHints(client, window, wmHints);
    XFree(wmHints);
    XMapWindow(client, window);
    XSync(client, False);
    // Once managed, ask for it to be activated as a pager would.
    EXPECT_TRUE(eventually([&] { return managed(window); }))
        << "the window manager did not manage the window";
    test::requestActivation(client, window);
    EXPECT_TRUE(eventually([&] { return windows.frontWindow() == WindowID(window); }))
        << "the new window did not become active";
    return window;
  }

  void setState(Window window, const char* state, bool on) {
    test::requestWindowState(client, window, on, state);
  }

  std::optional<Failure> arrange(Layout layout, std::uint32_t display = 1) {
    try {
      WindowArranger::arrange(windows, displays, layout, display);
      return std::nullopt;
    } catch (const WindowArranger::FailureError& error) {
      return error.failure;
    }
  }

  test::PrivateXvfb server{"1280x800x24"};
  std::unique_ptr<X11Connection> connection;  // the test's own client
  Display* client = nullptr;
  MainLoop loop;  // reads the window manager's notifications for the port
  FrontWindowPort windows;
  std::vector<DisplayFrame> displays{{1, {0, 0, 1280, 800}}};
  std::unique_ptr<test::Openbox> openbox;
};

TEST_F(ArrangerServer, LayoutsLandOnTheWorkArea) {
  startOpenbox();
  addTopPanel();
  ASSERT_TRUE(eventually([&] {
    return WindowArranger::visibleFrameTopLeft(windows, displays, 1) ==
           GlobalRect{0, 40, 1280, 760};
  })) << "the panel's strut did not shrink the work area";
  Window window = addWindow();

  const auto before = WindowArranger::windowFrame(windows, window);
  ASSERT_TRUE(before);
  EXPECT_GT(before->width, 300) << "decorations are part of the frame";
  struct Row {
    Layout layout;
    GlobalRect expected;
  };
  const GlobalRect centred{std::round(640 - before->width / 2),
                           std::round(40 + 380 - before->height / 2), before->width,
                           before->height};
  const Row rows[] = {
      {Layout::center, centred},
      {Layout::left, {0, 40, 640, 760}},
      {Layout::right, {640, 40, 640, 760}},
      {Layout::fill, {0, 40, 1280, 760}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.layout));
    ASSERT_FALSE(arrange(row.layout));
    std::optional<GlobalRect> frame;
    EXPECT_TRUE(eventually([&] {
      frame = WindowArranger::windowFrame(windows, window);
      return frame == row.expected;
    })) << frame->x
        << "," << frame->y << " " << frame->width << "x" << frame->height;
  }

  // A maximised window leaves that state before it is moved.
  setState(window, "_NET_WM_STATE_MAXIMIZED_VERT", true);
  setState(window, "_NET_WM_STATE_MAXIMIZED_HORZ", true);
  ASSERT_TRUE(eventually([&] {
    auto states = property(window, "_NET_WM_STATE", XA_ATOM);
    return std::count(states.begin(), states.end(), atom("_NET_WM_STATE_MAXIMIZED_VERT")) +
               std::count(states.begin(), states.end(), atom("_NET_WM_STATE_MAXIMIZED_HORZ")) ==
           2;
  }));
  ASSERT_FALSE(arrange(Layout::left));
  ASSERT_TRUE(eventually([&] { return !windows.windowState(window).maximized; }));
  // The port holds the move until the window manager has left the state and
  // given back the normal decorations (at most 150 ms, the loop running on); a
  // window manager slower than that (a loaded machine) gets the size computed
  // with the maximised ones, a border off, and the next press lands exactly.
  std::optional<GlobalRect> frame;
  if (!eventually([&] {
        frame = WindowArranger::windowFrame(windows, window);
        return frame == GlobalRect{0, 40, 640, 760};
      })) {
    ASSERT_FALSE(arrange(Layout::left));
  }
  EXPECT_TRUE(eventually([&] {
    frame = WindowArranger::windowFrame(windows, window);
    return !windows.windowState(window).maximized && frame == GlobalRect{0, 40, 640, 760};
  })) << frame->x
      << "," << frame->y << " " << frame->width << "x" << frame->height
      << (windows.windowState(window).maximized ? " maximised" : "");
}

// Two displays side by side; the panel lies on the left one only, while the
// window manager's one work area spans both.
TEST_F(ArrangerServer, PanelsCountOnlyOnTheirOwnDisplay) {
  displays = {{1, {0, 0, 640, 800}}, {2, {640, 0, 640, 800}}};
  startOpenbox();
  addTopPanel(639);
  ASSERT_TRUE(eventually([&] {
    return WindowArranger::visibleFrameTopLeft(windows, displays, 1) == GlobalRect{0, 40, 640, 760};
  }));
  EXPECT_EQ(WindowArranger::visibleFrameTopLeft(windows, displays, 2),
            (GlobalRect{640, 0, 640, 800}));
}

TEST_F(ArrangerServer, RefusalsFollowTheOrder) {
  // No window manager: nothing is in front, but the display still counts.
  EXPECT_EQ(arrange(Layout::left, 9), Failure::noDisplay);
  EXPECT_EQ(arrange(Layout::left), Failure::noWindow);
  EXPECT_EQ(WindowArranger::visibleFrameTopLeft(windows, displays, 1),
            (GlobalRect{0, 0, 1280, 800}));

  startOpenbox();
  Window window = addWindow();
  EXPECT_EQ(arrange(Layout::left, 9), Failure::noDisplay);

  setState(window, "_NET_WM_STATE_FULLSCREEN", true);
  ASSERT_TRUE(eventually([&] { return windows.windowState(window).fullScreen; }));
  for (Layout layout : {Layout::left, Layout::right, Layout::fill, Layout::center}) {
    EXPECT_EQ(arrange(layout), Failure::cannotMove);
  }
  setState(window, "_NET_WM_STATE_FULLSCREEN", false);
  ASSERT_TRUE(eventually([&] { return !windows.windowState(window).fullScreen; }));

  XIconifyWindow(client, window, DefaultScreen(client));
  XSync(client, False);
  ASSERT_TRUE(eventually([&] { return windows.windowState(window).minimized; }));
  EXPECT_EQ(arrange(Layout::fill), Failure::noWindow);

  Window fixed = addWindow(true);
  ASSERT_TRUE(eventually([&] { return !windows.canResize(fixed); }));
  EXPECT_EQ(arrange(Layout::left), Failure::cannotMove);
  EXPECT_FALSE(arrange(Layout::center)) << "a fixed-size window can still be centred";

  // The window manager goes away: nothing is in front any more.
  openbox->stop();
  EXPECT_EQ(arrange(Layout::center), Failure::noWindow);
}

}  // namespace
}  // namespace kiv
