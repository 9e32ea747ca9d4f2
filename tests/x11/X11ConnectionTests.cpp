#include "platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/PrivateXvfb.h"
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

// Connections closed at the very end of the process: a capture stream winding
// down on its own thread while the program exits closes its connection after
// the process's static objects may be gone. The routing of errors must still
// be there (it once was a static whose destruction freed its table first, and
// the late close freed a node of it again: "double free or corruption").
X11Connection* closedAtExit[2] = {nullptr, nullptr};
void closeAtExit() {
  for (X11Connection*& connection : closedAtExit) {
    delete connection;
    connection = nullptr;
  }
}

TEST(X11Connection, AConnectionClosedAfterTheStaticsWereDestroyedIsSafe) {
  SKIP_WITHOUT_X_SERVER();
  // A fresh process: the error routing is made by this test's first connection,
  // after the exit handler was registered, so it is destroyed before the handler runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(closeAtExit);
        for (X11Connection*& connection : closedAtExit) {
          auto opened = X11Connection::open({});
          if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) std::_Exit(3);
          connection = std::get<std::unique_ptr<X11Connection>>(opened).release();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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

TEST(X11Connection, AServerLostDuringAnOpenIsAFailedOpenOnAnyThread) {
  SKIP_WITHOUT_X_SERVER();
  // Xlib's default ends the process when the server goes away in the middle of
  // XOpenDisplay (its XKB and resource round trips), before a connection can
  // have a handler of its own. Threads open connections without pause while the
  // server is killed under them, round after round, at a different moment each
  // time; the process must live on. A fresh process, so that a fault ends only it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int opened = 0;
        for (int round = 0; round < 30; ++round) {
          test::PrivateXvfb server;
          if (!server.started()) std::_Exit(3);
          std::atomic<bool> stop{false};
          std::atomic<int> count{0};
          std::vector<std::thread> openers;
          for (int i = 0; i < 3; ++i)
            openers.emplace_back([&] {
              while (!stop.load()) {
                auto connection = X11Connection::open(server.name());
                if (std::holds_alternative<std::unique_ptr<X11Connection>>(connection)) ++count;
              }
            });
          // Let a few opens finish first, so the kill lands amid later ones.
          while (count.load() < 3 + round % 5) std::this_thread::yield();
          server.stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          stop = true;
          for (auto& opener : openers) opener.join();
          opened += count.load();
        }
        std::exit(opened > 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv
