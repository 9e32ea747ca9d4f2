// The program's ending with the Pivra-only mode on, on an Xorg with the dummy
// driver and openbox: however the program ends, the windows it gathered go
// back where they were.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/system/TerminationSignals.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11DisplayUndoSentinel.h"
#include "platform/x11/windows/X11FrontWindow.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SleepingWaits.h"
#include "tests/support/PagerRequests.h"

// Xlib's macros clash with GoogleTest: last.
#include "tests/support/PrivateOpenbox.h"

#include <X11/Xutil.h>

namespace kiv {
namespace {

// The program (as `main` runs it, in a child process: termination signals
// blocked, the crash helper armed, the platform and the model) turns the
// Pivra-only mode on with windows of another client open, and then ends: told
// to quit, by SIGTERM, or by SIGKILL. Every way, each window ends where it was
// before, to the pixel, the maximised one maximised again, and nothing is
// left to undo.
TEST(PivraOnlyEnding, WindowsGoBackHoweverTheProgramEnds) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  test::runXrandr(xorg.name(), {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"});
  Display* client = XOpenDisplay(xorg.name().c_str());
  ASSERT_TRUE(client);
  test::Openbox openbox(xorg.name());
  ASSERT_TRUE(openbox.waitUntilManaging(client)) << "openbox did not start (package openbox)";
  auto windowsPort = X11FrontWindow::openWindows(xorg.name());
  ASSERT_TRUE(std::holds_alternative<DesktopWindowsPort>(windowsPort));
  auto port = std::get<DesktopWindowsPort>(windowsPort);
  const auto addWindow = [&](int x, int y, unsigned border) {
    const Window window =
        XCreateSimpleWindow(client, DefaultRootWindow(client), x, y, 400, 300, border, 0, 0xffffff);
    XMapWindow(client, window);
    XSync(client, False);
    EXPECT_TRUE(test::eventually([&] { return test::Openbox::managed(client, window); }, 10));
    return window;
  };
  const std::vector<Window> windows{addWindow(150, 140, 6), addWindow(600, 400, 1),
                                    addWindow(300, 200, 0)};
  // The maximised window's own frame, which it must have again when unmaximised.
  std::optional<DesktopRect> normal;
  ASSERT_TRUE(test::settlesSleeping(
      [&] { return (normal = port.windowFrame(windows[2])).has_value(); }, 10));
  const auto setMaximized = [&](Window window, bool on) {
    test::requestWindowState(client, window, on, "_NET_WM_STATE_MAXIMIZED_VERT",
                             "_NET_WM_STATE_MAXIMIZED_HORZ");
  };
  port.maximize(windows[2]);
  ASSERT_TRUE(test::eventually([&] { return port.windowState(windows[2]).maximized; }, 10));
  const auto frames = [&] {
    std::vector<std::optional<DesktopRect>> list;
    for (Window w : windows) list.push_back(port.windowFrame(w));
    return list;
  };
  auto before = frames();
  ASSERT_TRUE(test::settlesSleeping(
      [&] {
        const auto now = frames();
        const bool same = now == before;
        before = now;
        return same;
      },
      10));

  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  test::ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", folder);
  environment.set("DISPLAY", xorg.name());
  const auto undoPath = X11DisplayUndo::defaultPath();

  enum class Ending { quit, sigterm, sigkill };
  for (const Ending ending : {Ending::quit, Ending::sigterm, Ending::sigkill}) {
    SCOPED_TRACE(ending == Ending::quit      ? "told to quit"
                 : ending == Ending::sigterm ? "SIGTERM"
                                             : "SIGKILL");
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      if (!blockTerminationSignals()) _exit(2);
      auto sentinel = X11DisplayUndoSentinel::start(X11DisplayUndo::defaultPath());
      if (!sentinel) _exit(3);
      sentinel->arm();
      {
        MainLoop loop;
        auto system = systemPlatform(loop);
        auto model = CompanionModel::make(system->platform());
        model->setPivraDisplaySize(PivraDisplaySize::balanced);
        model->setPivraDisplayEnabled(true);
        model->setPivraOnlyEnabled(true);
        if (!model->pivraOnlyEnabled()) _exit(4);
        auto told = loop.watch(toChild[0], EPOLLIN, [&loop](std::uint32_t) { loop.quit(); });
        if (write(fromChild[1], "r", 1) != 1) _exit(5);
        loop.run();
        model.reset();
        system.reset();
      }
      sentinel->goodbye();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(toChild[0]);
    close(fromChild[1]);
    pollfd p{fromChild[0], POLLIN, 0};
    char ready = 0;
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_EQ(read(fromChild[0], &ready, 1), 1) << "the child did not turn the mode on";
    EXPECT_TRUE(test::settlesSleeping(
        [&] {
          for (const auto& frame : frames())
            if (!frame || frame->x < 1920) return false;
          return true;
        },
        15))
        << "every window gathered onto the Pivra Display";
    ASSERT_TRUE(std::filesystem::exists(undoPath));
    EXPECT_EQ(X11DisplayUndo(undoPath).record().windows.size(), windows.size());
    // A window opened on the Pivra Display while the mode is on.
    const Window opened =
        XCreateSimpleWindow(client, DefaultRootWindow(client), 2100, 150, 400, 300, 1, 0, 0xffffff);
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = 2100;
    hints.y = 150;
    XSetWMNormalHints(client, opened, &hints);
    XMapWindow(client, opened);
    XSync(client, False);
    EXPECT_TRUE(test::eventually([&] { return test::Openbox::managed(client, opened); }, 10));
    EXPECT_TRUE(test::settlesSleeping(
        [&] {
          const auto frame = port.windowFrame(opened);
          return frame && frame->x >= 1920;
        },
        10))
        << "opened on the Pivra Display";
    switch (ending) {
      case Ending::quit:
        ASSERT_EQ(write(toChild[1], "q", 1), 1);
        break;
      case Ending::sigterm:
        kill(pid, SIGTERM);
        break;
      case Ending::sigkill:
        kill(pid, SIGKILL);
        break;
    }
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100'000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(toChild[1]);
    close(fromChild[0]);
    if (ending != Ending::sigkill) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended in order";
      // In order: undone by the program itself before it ended, not by the
      // crash helper after it (the window manager may still be settling the
      // frames: the check below waits for them).
      EXPECT_FALSE(std::filesystem::exists(undoPath)) << "nothing left to undo";
    }
    // The crash helper acts on its own time: wait for it, with a generous limit.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(undoPath); }, 20));
    std::vector<std::optional<DesktopRect>> after;
    EXPECT_TRUE(test::settlesSleeping([&] { return (after = frames()) == before; }, 10));
    for (std::size_t i = 0; i < windows.size(); ++i) {
      ASSERT_TRUE(before[i] && after[i]);
      EXPECT_EQ(after[i], before[i])
          << "window " << i << " at " << after[i]->x << "," << after[i]->y << " " << after[i]->width
          << "x" << after[i]->height << ", was " << before[i]->x << "," << before[i]->y;
    }
    EXPECT_TRUE(port.windowState(windows[2]).maximized) << "maximised again";
    // Unmaximised, it has its own size and place again; then maximised for the next round.
    setMaximized(windows[2], false);
    std::optional<DesktopRect> unmaximised;
    EXPECT_TRUE(test::settlesSleeping(
        [&] { return (unmaximised = port.windowFrame(windows[2])) == normal; }, 10))
        << "its own frame: " << (unmaximised ? unmaximised->width : -1) << "x"
        << (unmaximised ? unmaximised->height : -1) << "+" << (unmaximised ? unmaximised->x : -1)
        << "+" << (unmaximised ? unmaximised->y : -1);
    setMaximized(windows[2], true);
    EXPECT_TRUE(test::settlesSleeping([&] { return frames() == before; }, 10));
    std::optional<DesktopRect> openedFrame;
    EXPECT_TRUE(test::settlesSleeping(
        [&] {
          openedFrame = port.windowFrame(opened);
          return openedFrame && openedFrame->x + openedFrame->width / 2 < 1920 &&
                 openedFrame->y + openedFrame->height / 2 < 1080;
        },
        10))
        << "the window opened during the mode is on the output, at "
        << (openedFrame ? openedFrame->x : -1) << "," << (openedFrame ? openedFrame->y : -1);
    XDestroyWindow(client, opened);
    XSync(client, False);
  }

  std::filesystem::remove_all(folder);
  XCloseDisplay(client);
}

}  // namespace
}  // namespace kiv
