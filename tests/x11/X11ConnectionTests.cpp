#include "platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include "tests/support/X11TestServer.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest: include it last.
#include <X11/Xlib.h>

namespace kiv {
namespace {

std::unique_ptr<X11Connection> openOrFail(const std::string& name = {}) {
  auto opened = X11Connection::open(name);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) {
    ADD_FAILURE() << description(*error);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

TEST(X11Connection, NoServerIsAnError) {
  auto opened = X11Connection::open(":4095");
  ASSERT_TRUE(std::holds_alternative<X11ConnectionError>(opened));
  EXPECT_NE(description(std::get<X11ConnectionError>(opened)).find("X11"), std::string::npos);
}

TEST(X11Connection, RequestErrorsAreTrappedNotFatal) {
  SKIP_WITHOUT_X_SERVER();
  auto connection = openOrFail();
  ASSERT_TRUE(connection);
  {
    X11Connection::ErrorTrap trap(*connection);
    XMapWindow(connection->display(), 0x7fffff01);  // no such window
    EXPECT_TRUE(trap.failed());
    EXPECT_EQ(trap.errorCode(), BadWindow);
  }
  X11Connection::ErrorTrap clean(*connection);
  XNoOp(connection->display());
  EXPECT_FALSE(clean.failed());
  EXPECT_FALSE(connection->lost());
}

TEST(X11Connection, ServerLossMarksTheConnectionInsteadOfExiting) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  auto connection = openOrFail(server.name());
  ASSERT_TRUE(connection);
  server.stop();
  X11Connection::ErrorTrap trap(*connection);
  XNoOp(connection->display());
  EXPECT_TRUE(trap.failed());
  EXPECT_TRUE(connection->lost());
  // Later requests on the broken connection do nothing.
  XSync(connection->display(), False);
  EXPECT_TRUE(connection->lost());
}

}  // namespace
}  // namespace kiv
