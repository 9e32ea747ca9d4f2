// The capture and injection checks against a real X server: granted on Xvfb
// (MIT-SHM and XTEST), false under Wayland and without a server, false once the
// server is lost (and after a reconnect with no server left).

#include <gtest/gtest.h>

#include "platform/x11/desktop/X11Permissions.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

TEST(X11Permissions, ChecksFollowTheServer) {
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started());
  X11Permissions permissions(server.name(), false);
  EXPECT_TRUE(permissions.canCapture());
  EXPECT_TRUE(permissions.canInject());
  EXPECT_TRUE(permissions.canCapture()) << "the check leaves nothing behind";

  X11Permissions wayland(server.name(), true);
  EXPECT_FALSE(wayland.canCapture());
  EXPECT_FALSE(wayland.canInject());

  server.stop();
  EXPECT_FALSE(permissions.canCapture()) << "a lost server reads false";
  EXPECT_FALSE(permissions.canInject());
  permissions.reconnect();
  // (Unless another test's server took the number in the instant between the
  // loss and its hold.)
  if (server.numberHeld()) {
    EXPECT_FALSE(permissions.canCapture()) << "nothing to reconnect to";
  }
}

}  // namespace
}  // namespace kiv
