// Suspending through logind: one non-interactive Suspend call, answered as
// loop work; the loop goes on while logind takes its time. Accepted, refused
// by policy, and without logind on the bus or without a bus.

#include "platform/power/LogindSuspend.h"

#include <gtest/gtest.h>

#include <optional>

#include "LogindStub.h"
#include "tests/support/PrivateBus.h"

namespace kiv {
namespace {

TEST(LogindSuspend, AnswerComesLaterAndTheLoopRunsMeanwhile) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  MainLoop loop;
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    test::LogindStub stub(loop, bus.address);
    ASSERT_TRUE(stub.ready);
    stub.holdReplies = true;  // logind answers late
    std::optional<bool> accepted;
    logindSuspend(loop, {bus.address}, [&](bool ok) { accepted = ok; });
    EXPECT_FALSE(accepted) << "answered inside the call";
    bool fired = false;
    auto timer = loop.after(0.05, [&] { fired = true; });
    ASSERT_TRUE(loop.runUntil([&] { return fired && stub.heldReplies() == 1; }, 10));
    EXPECT_FALSE(accepted);
    stub.refuseSuspend = refuse;
    stub.answerHeld();
    ASSERT_TRUE(loop.runUntil([&] { return accepted.has_value(); }, 10));
    EXPECT_EQ(*accepted, !refuse);
    EXPECT_EQ(stub.suspendCalls, std::vector<bool>{false});  // never asks the user
  }
  // Nobody owns logind's name, or no bus at all: refused, later.
  for (const std::string& address : {bus.address, std::string("unix:path=/nonexistent/bus")}) {
    std::optional<bool> accepted;
    logindSuspend(loop, {address}, [&](bool ok) { accepted = ok; });
    EXPECT_FALSE(accepted);
    ASSERT_TRUE(loop.runUntil([&] { return accepted.has_value(); }, 10));
    EXPECT_FALSE(*accepted);
  }
}

}  // namespace
}  // namespace kiv
