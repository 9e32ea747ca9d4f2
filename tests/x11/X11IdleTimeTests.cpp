/*
 * Checks how the time since the last input is found, first from the X server's own idle count and
 * then through a clock that discounts restarts the program caused itself. Two tests use the
 * running server's count, a table feeds LocalInputClock made-up readings, and the last test joins
 * both on a private Xorg. The clock keeps the last input between readings, and a touch is noted
 * before the reading it explains.
 */
#include "platform/x11/desktop/X11IdleTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/loop/MainLoop.h"
#include "platform/x11/desktop/X11ScreenSaverSuspension.h"
#include "tests/support/PrivateXorg.h"

// Xlib's macros after GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <variant>

#include "platform/x11/X11Connection.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

TEST(X11IdleTime, SyntheticInputResetsTheIdleTime) {
  SKIP_WITHOUT_X_SERVER();
  auto opened = X11Connection::open();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
  Display* typist = XOpenDisplay(nullptr);
  ASSERT_TRUE(typist);
  for (int x : {10, 20}) {
    XTestFakeMotionEvent(typist, -1, x, 10, CurrentTime);
    // The motion and the reading use two connections, and the server need not handle those in the
    // order sent. Without this round trip the count could be read before the motion arrived.
    XSync(typist, False);
    const auto idle = x11IdleSeconds(connection);
    ASSERT_TRUE(idle);
    EXPECT_GE(*idle, 0.0);
    EXPECT_LT(*idle, 1.0);  // generous: the input came a moment ago
  }
  XCloseDisplay(typist);
}

TEST(X11IdleTime, DeclaredActivityStartsTheIdleTimeAgain) {
  SKIP_WITHOUT_X_SERVER();
  auto opened = X11Connection::open();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
  const auto before = x11IdleSeconds(connection);
  ASSERT_TRUE(before);
  // The count must stand above the 0.25 s limit checked below, or a call that did nothing would
  // pass too. From 0.1 s, say, the sleep brings it to about 0.5 s.
  if (*before < 0.3) usleep(400'000);
  EXPECT_TRUE(x11DeclareUserActivity(connection));
  const auto after = x11IdleSeconds(connection);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 0.25);
}

// Readings of the idle count (uptime, idle seconds) after the program's own
// touches, and the seconds since local input each gives.
TEST(LocalInputClock, OwnResetsAreNoLocalInput) {
  constexpr double never = std::numeric_limits<double>::infinity();
  struct Step {
    double touch;  // the program touched the count then (< 0: no touch)
    double now, idle;
    double expected;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  };
  // A reading puts the restart at now minus idle. For 107 and 1.1 that is 105.9, within a second
  // of the touch at 105, so the input at 100 - 30 = 70 still counts and 107 - 70 gives 37. For 108
  // and 1.5 it is 106.5, too late for that touch, so the answer is 1.5.
  const Row rows[] = {
      {"the first reading gives the count as it is", {{-1, 100, 30, 30}}},
      {"the same restart read again, a few milliseconds off, is no new input",
       {{-1, 100, 30, 30}, {-1, 101, 31.004, 31}}},
      {"a restart far from any touch is local input", {{-1, 100, 30, 30}, {-1, 110, 2, 2}}},
      {"a restart at the program's touch keeps the last input",
       {{-1, 100, 30, 30}, {105, 106, 0.9, 36}}},
      {"a restart up to a second after the touch is the program's",
       {{-1, 100, 30, 30}, {105, 107, 1.1, 37}}},
      {"a restart found later than that is local input", {{-1, 100, 30, 30}, {105, 108, 1.5, 1.5}}},
      {"input after the program's restart is local again",
       {{-1, 100, 30, 30}, {105, 106, 0.9, 36}, {-1, 110, 0.5, 0.5}}},
      {"a first reading that finds only the program's restart knows of no input",
       {{50, 51, 0.8, never}, {-1, 60, 9.8, never}, {-1, 70, 1, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LocalInputClock clock;
    for (const auto& step : row.steps) {
      if (step.touch >= 0) clock.noteOwnReset(step.touch);
      const double seconds = clock.secondsSinceLocalInput(step.now, step.idle);
      // Infinity minus infinity is not a number, so EXPECT_NEAR would fail even on the right
      // answer.
      if (std::isinf(step.expected)) {
        EXPECT_TRUE(std::isinf(seconds)) << seconds;
      } else {
        EXPECT_NEAR(seconds, step.expected, 0.01);
      }
    }
  }
}

// On an Xorg server: lifting the program's screen-saver suspension restarts
// the idle count, which read alone looks like someone at the computer; the
// clock that knows of the program's touch does not take it for input, while
// a motion of another client afterwards is local input.
TEST(LocalInputClock, TheSuspensionsResetIsNoInputOnARealServer) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  auto opened = X11Connection::open(xorg.name());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
  Display* someone = XOpenDisplay(xorg.name().c_str());
  ASSERT_TRUE(someone);
  MainLoop loop;
  LocalInputClock clock;
  const auto read = [&] {
    const auto idle = x11IdleSeconds(connection);
    EXPECT_TRUE(idle);
    return clock.secondsSinceLocalInput(loop.uptime(), idle.value_or(0));
  };
  const auto pass = [&](double seconds) { loop.runUntil([] { return false; }, seconds); };
  XTestFakeMotionEvent(someone, -1, 10, 10, CurrentTime);
  XSync(someone, False);
  pass(0.6);  // the count grows, so that its restart shows
  const double before = read();
  EXPECT_GE(before, 0.5);

  clock.noteOwnReset(loop.uptime());
  ASSERT_TRUE(X11ScreenSaverSuspension::supported(connection)) << "no screen-saver suspension";
  auto suspension = X11ScreenSaverSuspension::suspend(connection);
  ASSERT_TRUE(suspension);
  suspension.reset();
  // Noted before suspending and again after lifting, so that a restart at either end lies close to
  // a known touch.
  clock.noteOwnReset(loop.uptime());
  XSync(connection.display(), False);
  const auto raw = x11IdleSeconds(connection);
  ASSERT_TRUE(raw);
  std::printf("idle count %.3f s before lifting the suspension, %.3f s after\n", before, *raw);
  // Shows that the count really restarted; without that, the clock's check below would prove
  // nothing.
  EXPECT_LT(*raw, before) << "the server restarts its count (the fault's source)";
  const double after = read();
  EXPECT_GE(after, before) << "not taken for local input";

  // Waits out the time in which a restart is still put down to the program's touch, or the next
  // motion would be discounted as well.
  pass(LocalInputClock::kOwnResetSeconds + 0.2);
  XTestFakeMotionEvent(someone, -1, 40, 40, CurrentTime);
  XSync(someone, False);
  EXPECT_LT(read(), 0.5) << "another client's motion is local input";
  XCloseDisplay(someone);
}

}  // namespace
}  // namespace kiv
