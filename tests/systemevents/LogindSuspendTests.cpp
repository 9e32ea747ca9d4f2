// Suspending through logind: one non-interactive Suspend call; accepted,
// refused by policy, and without logind on the bus.

#include "platform/power/LogindSuspend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LogindStub.h"
#include "tests/support/PrivateBus.h"

namespace kiv {
namespace {

// The stub answers on a loop of its own thread, since the call blocks.
struct StubThread {
  StubThread(const std::string& address, bool refuse) {
    thread = std::thread([this, address, refuse] {
      MainLoop loop(MainLoop::Mode::real);
      test::LogindStub stub(loop, address);
      stub.refuseSuspend = refuse;
      ready = stub.ready;
      started = true;
      loop.runUntil([this] { return stopping.load(); }, 30);
      calls = stub.suspendCalls;
    });
    while (!started) std::this_thread::yield();
  }
  ~StubThread() { finish(); }
  // Stops the stub; the calls it answered.
  std::vector<bool> finish() {
    stopping = true;
    if (thread.joinable()) thread.join();
    return calls;
  }
  std::thread thread;
  std::atomic<bool> started{false}, stopping{false};
  bool ready = false;
  std::vector<bool> calls;
};

TEST(LogindSuspend, NonInteractiveCallAcceptedOrRefused) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    std::vector<bool> calls;
    bool result = false;
    {
      StubThread stub(bus.address, refuse);
      ASSERT_TRUE(stub.ready);
      result = logindSuspend({bus.address});
      calls = stub.finish();
    }
    EXPECT_EQ(result, !refuse);
    EXPECT_EQ(calls, std::vector<bool>{false});  // never asks the user
  }
  // Nobody owns logind's name: refused, within the time-out.
  EXPECT_FALSE(logindSuspend({bus.address}));
  EXPECT_FALSE(logindSuspend({"unix:path=/nonexistent/bus"}));
}

}  // namespace
}  // namespace kiv
