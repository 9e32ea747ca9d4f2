// Screen-parameter notices from a private Xvfb, changed by the xrandr program
// as a user's display settings would change them. Xvfb cannot resize its
// screen (RRSetScreenSize is refused), so the change is its one output going
// off and on again with the screen size kept (--fb).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/display/X11ScreenChanges.h"
#include "tests/support/X11TestServer.h"
#include "tests/support/Xrandr.h"

// Xlib's macros after GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <chrono>

namespace kiv {
namespace {

// A client of the test's own that hears the screen-change notices too. The
// server sends a notice to every client that asked for it in the same pass,
// so once this client has one, the connection under test has it as well.
class NoticeWitness {
 public:
  explicit NoticeWitness(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int errorBase = 0;
    if (!display_ || !XRRQueryExtension(display_, &eventBase_, &errorBase)) return;
    XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
    XSync(display_, False);
    ready_ = true;
  }
  ~NoticeWitness() {
    if (display_) XCloseDisplay(display_);
  }
  NoticeWitness(const NoticeWitness&) = delete;
  NoticeWitness& operator=(const NoticeWitness&) = delete;

  bool ready() const { return ready_; }

  // Waits up to `seconds` for the next screen-change notice.
  bool waitForNotice(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == eventBase_ + RRScreenChangeNotify) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
  int eventBase_ = 0;
  bool ready_ = false;
};

TEST(X11ScreenChanges, OneNoticePerChangeOfTheScreenConfiguration) {
  test::PrivateXvfb server("1280x800x24");
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  MainLoop loop;
  auto opened = X11ScreenChanges::open(server.name(), loop);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11ScreenChanges>>(opened));
  auto changes = std::move(std::get<std::unique_ptr<X11ScreenChanges>>(opened));
  int notices = 0;
  changes->onChange = [&] { ++notices; };
  loop.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(notices, 0) << "nothing changed yet";

  // Switching the output off sends a screen, a CRTC and an output notice: one call.
  ASSERT_TRUE(test::xrandr(server.name(), {"--fb", "1280x800", "--output", "screen", "--off"}));
  ASSERT_TRUE(loop.runUntil([&] { return notices > 0; }, 5));
  loop.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(notices, 1);

  ASSERT_TRUE(test::xrandr(server.name(), {"--fb", "1280x800", "--output", "screen", "--auto"}));
  ASSERT_TRUE(loop.runUntil([&] { return notices > 1; }, 5));
  loop.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(notices, 2);

  // Gone with a notice still queued: nothing runs afterwards.
  NoticeWitness witness(server.name());
  ASSERT_TRUE(witness.ready());
  ASSERT_TRUE(test::xrandr(server.name(), {"--fb", "1280x800", "--output", "screen", "--off"}));
  ASSERT_TRUE(witness.waitForNotice(5)) << "no screen-change notice";
  changes->processEvents();
  changes.reset();
  loop.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(notices, 2);
}

TEST(X11ScreenChanges, AServerThatGoesAwayEndsTheNoticesQuietly) {
  test::PrivateXvfb server("640x480x24");
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  MainLoop loop;
  auto changes =
      std::get<std::unique_ptr<X11ScreenChanges>>(X11ScreenChanges::open(server.name(), loop));
  int notices = 0;
  changes->onChange = [&] { ++notices; };
  server.stop();
  loop.runUntil([] { return false; }, 0.5);
  EXPECT_EQ(notices, 0);
}

TEST(X11ScreenChanges, NoServerIsAnError) {
  MainLoop loop;
  auto opened = X11ScreenChanges::open(":9371", loop);
  ASSERT_TRUE(std::holds_alternative<X11DisplayError>(opened));
  EXPECT_EQ(std::get<X11DisplayError>(opened), X11DisplayError::noServer);
}

}  // namespace
}  // namespace kiv
