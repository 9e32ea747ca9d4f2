// Full-screen windows and the Pivra-only mode, with the program's display
// side (in a child process: the crash helper armed, the virtual display, the
// mirroring, the window port and the arrangement) on an Xorg with the dummy
// driver, two outputs and openbox, and a real Qt window.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11DisplayUndoSentinel.h"
#include "platform/x11/display/X11Mirroring.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "platform/x11/windows/X11FrontWindow.h"
#include "tests/support/SleepingWaits.h"
#include "tests/support/ToolkitTextField.h"

// Xlib's macros clash with GoogleTest: last.
#include "tests/support/PrivateOpenbox.h"
#include "tests/support/TwoOutputDesktop.h"
#include "tests/support/PagerRequests.h"

#include <X11/Xutil.h>

namespace kiv {
namespace {

const DesktopRect kFirstOutput{0, 0, 1920, 1080};
const DesktopRect kSecondOutput{1920, 0, 1280, 800};
// The Pivra Display's area in its balanced size, right of both outputs.
const DesktopRect kPivraArea{3200, 0, 1280, 800};

std::string describe(const std::optional<DesktopRect>& frame) {
  if (!frame) return "(none)";
  char text[96];
  std::snprintf(text, sizeof text, "%gx%g+%g+%g", frame->width, frame->height, frame->x, frame->y);
  return text;
}

bool onOutput(const DesktopRect& frame) {
  const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  return kFirstOutput.contains(cx, cy) || kSecondOutput.contains(cx, cy);
}

// The program's display side with the Pivra-only mode on, in a child process
// (its crash helper armed), ending as the program does; told over a pipe to
// turn the mode off ('o') or to quit ('q'), or ended by a signal.
class Program {
 public:
  explicit Program(const std::filesystem::path& undoPath) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      auto sentinel = X11DisplayUndoSentinel::start(undoPath);
      if (!sentinel) _exit(3);
      sentinel->arm();
      {
        MainLoop loop;
        X11DisplayUndo undo(undoPath);
        auto connection = X11Connection::open(std::string());
        auto monitors = X11VirtualMonitor::open(std::string(), loop, undo);
        auto mirroring = X11Mirroring::open(std::string(), undo);
        auto windows = X11FrontWindow::openWindows(std::string(), &loop);
        if (!std::holds_alternative<std::unique_ptr<X11Connection>>(connection) ||
            !std::holds_alternative<std::unique_ptr<X11VirtualMonitor>>(monitors) ||
            !std::holds_alternative<std::unique_ptr<X11Mirroring>>(mirroring) ||
            !std::holds_alternative<DesktopWindowsPort>(windows))
          _exit(4);
        auto pivra = std::make_unique<PivraDisplay>(
            PivraDisplay::liveMonitors(*std::get<std::unique_ptr<X11VirtualMonitor>>(monitors)),
            [&loop](auto fn) { loop.post(std::move(fn)); });
        auto arrangement = std::make_unique<PivraOnlyArrangement>(
            loop,
            PivraOnlyArrangement::liveDisplays(*std::get<std::unique_ptr<X11Mirroring>>(mirroring)),
            PivraOnlyArrangement::liveWindows(std::get<DesktopWindowsPort>(windows)));
        if (!pivra->enable(PivraDisplaySize::balanced) ||
            !arrangement->activate(*pivra->displayID(), true))
          _exit(5);
        auto told = loop.watch(toChild[0], EPOLLIN, [&](std::uint32_t) {
          char command = 0;
          if (read(toChild[0], &command, 1) != 1 || command == 'q') {
            loop.quit();
          } else if (command == 'o') {
            arrangement->deactivate();
          }
        });
        if (write(fromChild[1], "r", 1) != 1) _exit(6);
        loop.run();
        // The program's own way out: the mode's objects go first, then
        // everything recorded is put back, the windows last.
        arrangement.reset();
        pivra.reset();
        undo.restore(*std::get<std::unique_ptr<X11Connection>>(connection));
      }
      sentinel->goodbye();
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether the mode came on (within a guard against a hang).
  bool on() {
    pollfd p{fromChild_, POLLIN, 0};
    char ready = 0;
    return pid_ > 0 && poll(&p, 1, 60'000) == 1 && read(fromChild_, &ready, 1) == 1;
  }
  bool tell(char command) { return write(toChild_, &command, 1) == 1; }
  // Waits for the program to end; true when it ended in order.
  bool end(int signal) {
    if (signal) {
      kill(pid_, signal);
    } else if (!tell('q')) {
      return false;
    }
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

struct PivraOnlyFullScreen : test::TwoOutputDesktop {
  PivraOnlyFullScreen() : TwoOutputDesktop("pivra-fullscreen") {}

  void SetUp() override {
    TwoOutputDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qt = std::make_unique<test::ToolkitTextField>(PIVRA_QT_TEXT_FIELD, xorg.name(), "");
    ASSERT_TRUE(qt->started());
    ASSERT_TRUE(test::eventually([&] { return (window = qtWindow()) != 0; }, 20))
        << "the Qt window is managed";
    undoPath = X11DisplayUndo::defaultPath();
  }
  void TearDown() override {
    qt.reset();
    TwoOutputDesktop::TearDown();
  }

  // The Qt program's window, once openbox manages it; 0 before.
  Window qtWindow() {
    for (WindowID id : port.clientWindows()) {
      char* name = nullptr;
      const bool found = XFetchName(client, Window(id), &name) && name &&
                         std::string(name) == "Pivra Qt text field";
      if (name) XFree(name);
      if (found) return Window(id);
    }
    return 0;
  }

  void setFullScreen(bool on) {
    test::requestWindowState(client, window, on, "_NET_WM_STATE_FULLSCREEN");
  }

  // Full screen, on `output`, for half a second on end.
  bool fullScreenOn(const DesktopRect& output, double seconds = 20) {
    return test::settlesSleeping(
        [&] { return port.windowState(window).fullScreen && port.windowFrame(window) == output; },
        seconds);
  }

  std::unique_ptr<test::ToolkitTextField> qt;
  Window window = 0;
  std::filesystem::path undoPath;
};

// A Qt window full screen on the first output before the mode is full screen
// on that output again however the mode ends: switched off, the program told
// to quit (it puts the displays and windows back on its way out), or killed
// with its crash helper left to do it. (On the way out the window manager
// pushes the window from the Pivra Display's vanishing area onto the nearest
// output, the second, before the windows are looked at.)
TEST_F(PivraOnlyFullScreen, AFullScreenWindowEndsOnItsOwnOutputHoweverTheModeEnds) {
  setFullScreen(true);
  ASSERT_TRUE(fullScreenOn(kFirstOutput)) << "at " << describe(port.windowFrame(window));
  enum class Way { switchedOff, quit, killed };
  for (const Way way : {Way::switchedOff, Way::quit, Way::killed}) {
    SCOPED_TRACE(way == Way::switchedOff ? "switched off"
                 : way == Way::quit      ? "told to quit"
                                         : "SIGKILL");
    Program program(undoPath);
    ASSERT_TRUE(program.on()) << "the child did not turn the mode on";
    ASSERT_TRUE(fullScreenOn(kPivraArea)) << "at " << describe(port.windowFrame(window));
    if (way == Way::switchedOff) {
      ASSERT_TRUE(program.tell('o'));
    } else {
      const bool inOrder = program.end(way == Way::quit ? 0 : SIGKILL);
      if (way == Way::quit) {
        EXPECT_TRUE(inOrder);
      }
      EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(undoPath); }, 30))
          << "nothing left to undo";
    }
    EXPECT_TRUE(fullScreenOn(kFirstOutput))
        << "full screen: " << port.windowState(window).fullScreen << " at "
        << describe(port.windowFrame(window));
    std::printf("after the mode: full screen %d at %s\n", int(port.windowState(window).fullScreen),
                describe(port.windowFrame(window)).c_str());
    if (way == Way::switchedOff) {
      // Ended before the next round, with nothing left to undo.
      EXPECT_TRUE(program.end(0));
      EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(undoPath); }, 30));
    }
  }
}

// A window made full screen while the mode is on is full screen on an output
// once it is off, and its own (normal) frame lies on an output too: leaving
// full screen never takes it where nothing shows it.
TEST_F(PivraOnlyFullScreen, AWindowMadeFullScreenDuringTheModeLeavesItOntoAnOutput) {
  std::optional<DesktopRect> normal;
  ASSERT_TRUE(test::settlesSleeping(
      [&] { return (normal = port.windowFrame(window)) && onOutput(*normal); }, 20));
  Program program(undoPath);
  ASSERT_TRUE(program.on()) << "the child did not turn the mode on";
  ASSERT_TRUE(test::settlesSleeping(
      [&] {
        const auto frame = port.windowFrame(window);
        return frame && frame->x >= kPivraArea.x;
      },
      20))
      << "gathered onto the Pivra Display, at " << describe(port.windowFrame(window));
  setFullScreen(true);
  ASSERT_TRUE(test::settlesSleeping([&] { return port.windowState(window).fullScreen; }, 20));
  ASSERT_TRUE(program.tell('o'));
  // The homes are forgotten once the windows are back.
  EXPECT_TRUE(
      test::eventually([&] { return X11DisplayUndo(undoPath).record().windows.empty(); }, 30));
  std::optional<DesktopRect> frame;
  EXPECT_TRUE(test::settlesSleeping(
      [&] {
        frame = port.windowFrame(window);
        return port.windowState(window).fullScreen && frame &&
               (frame == kFirstOutput || frame == kSecondOutput);
      },
      20))
      << "full screen on an output, at " << describe(frame);
  setFullScreen(false);
  EXPECT_TRUE(test::settlesSleeping(
      [&] {
        frame = port.windowFrame(window);
        return !port.windowState(window).fullScreen && frame && onOutput(*frame);
      },
      20))
      << "its normal frame " << describe(frame) << " lies on no output";
  std::printf("left full screen at %s (before the mode %s)\n", describe(frame).c_str(),
              describe(normal).c_str());
  program.end(0);
}

}  // namespace
}  // namespace kiv
