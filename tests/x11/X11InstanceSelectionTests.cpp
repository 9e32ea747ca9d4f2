#include "platform/x11/desktop/X11InstanceSelection.h"

#include <gtest/gtest.h>

#include "platform/loop/MainLoop.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

// The first claim on a display owns it; a later one finds it taken and raises
// the owner; once the owner is gone the display is free again. Another
// display is decided on its own.
TEST(X11InstanceSelection, OneOwnerPerDisplayAndALaterClaimRaisesIt) {
  test::PrivateXvfb first, second;
  if (!first.started() || !second.started()) {
    if (test::underCi()) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start";
  }
  MainLoop loop;
  int raised = 0;
  // The owner's raise handler drops the owner itself (under AddressSanitizer).
  std::unique_ptr<X11InstanceSelection> owner;
  auto claimed = X11InstanceSelection::claim(first.name(), loop, [&] {
    ++raised;
    owner.reset();
  });
  ASSERT_EQ(claimed.kind, X11InstanceClaim::Kind::owned);
  owner = std::move(claimed.owner);
  ASSERT_TRUE(owner);

  auto later = X11InstanceSelection::claim(first.name(), loop, [] {});
  EXPECT_EQ(later.kind, X11InstanceClaim::Kind::taken);
  EXPECT_FALSE(later.owner);
  EXPECT_TRUE(loop.runUntil([&] { return raised == 1 && !owner; }, 10)) << "the owner was raised";

  auto elsewhere = X11InstanceSelection::claim(second.name(), loop, [] {});
  EXPECT_EQ(elsewhere.kind, X11InstanceClaim::Kind::owned) << "another display, another owner";

  // The owner is gone: its display is free again.
  auto next = X11InstanceSelection::claim(first.name(), loop, [] {});
  EXPECT_EQ(next.kind, X11InstanceClaim::Kind::owned);
}

}  // namespace
}  // namespace kiv
