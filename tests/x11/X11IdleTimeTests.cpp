#include "platform/x11/X11IdleTime.h"

#include <gtest/gtest.h>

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
  if (*before < 0.3) usleep(400'000);
  EXPECT_TRUE(x11DeclareUserActivity(connection));
  const auto after = x11IdleSeconds(connection);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 0.25);
}

}  // namespace
}  // namespace kiv
