#include "capture/PowerAssertion.h"

#include <gtest/gtest.h>

#include "platform/power/SimulatedPowerAssertions.h"

namespace kiv {
namespace {

TEST(PowerAssertion, HoldsOnceAndReleasesOnce) {
  SimulatedPowerAssertions system;
  PowerAssertion assertion(std::string(kPreventUserIdleSystemSleep),
                           std::string(PowerAssertion::systemAwakeReason), system.port());
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_EQ(assertion.assertionID(), 0u);

  assertion.setHeld(true);
  assertion.setHeld(true);
  EXPECT_EQ(system.state().creations, 1);
  ASSERT_TRUE(assertion.isHeld());
  ASSERT_EQ(system.state().held.size(), 1u);
  const auto& [id, held] = *system.state().held.begin();
  EXPECT_EQ(assertion.assertionID(), id);
  EXPECT_EQ(held.type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(held.reason, "Pivra Companion is sharing this computer.");

  assertion.setHeld(false);
  assertion.setHeld(false);
  EXPECT_EQ(system.state().releases, 1);
  EXPECT_TRUE(system.state().held.empty());
  EXPECT_TRUE(system.state().strayReleases.empty());
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_EQ(assertion.assertionID(), 0u);
}

TEST(PowerAssertion, RefusedCreationStaysUnheldAndIsAskedAgain) {
  SimulatedPowerAssertions system;
  system.state().refuseNext = 1;
  PowerAssertion assertion(std::string(kPreventUserIdleDisplaySleep),
                           std::string(PowerAssertion::displayAwakeReason), system.port());
  assertion.setHeld(true);
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_EQ(assertion.assertionID(), 0u);
  // Releasing what was never held asks nothing of the system.
  assertion.setHeld(false);
  EXPECT_EQ(system.state().releases, 0);

  assertion.setHeld(true);
  EXPECT_EQ(system.state().creations, 2);
  EXPECT_TRUE(assertion.isHeld());
  EXPECT_EQ(system.state().held.size(), 1u);
}

TEST(PowerAssertion, DestructionReleasesWhatIsHeld) {
  SimulatedPowerAssertions system;
  {
    PowerAssertion held(std::string(kPreventUserIdleSystemSleep), "held", system.port());
    PowerAssertion idle(std::string(kPreventUserIdleDisplaySleep), "idle", system.port());
    held.setHeld(true);
    EXPECT_EQ(system.state().held.size(), 1u);
  }
  EXPECT_TRUE(system.state().held.empty());
  EXPECT_EQ(system.state().releases, 1);
}

}  // namespace
}  // namespace kiv
