/*
 * Drives PowerAssertion against a simulated system to pin how the wanted state and an answer that
 * comes later are brought together. A setHeld(true) sends a request whose answer arrives as a task
 * on a virtual-time loop, so tests settle the loop before expecting anything to be held, while a
 * release shows in the counters at once. The simulated state counts creations and releases and
 * lists what is held, which lets each test prove that every grant is given back.
 */
#include "capture/PowerAssertion.h"

#include <gtest/gtest.h>

#include "platform/loop/MainLoop.h"
#include "platform/power/SimulatedPowerAssertions.h"

namespace kiv {
namespace {

struct PowerFixture {
  // Declared before system, whose lambda posts to it, so the loop is built first and destroyed
  // last.
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedPowerAssertions system{
      [this](std::function<void()> task) { loop.post(std::move(task)); }};
  void settle() { loop.runUntilIdle(); }
};

TEST(PowerAssertion, HoldsOnceAndReleasesOnce) {
  PowerFixture f;
  PowerAssertion assertion(std::string(kPreventUserIdleSystemSleep),
                           std::string(PowerAssertion::systemAwakeReason), f.system.port());
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_EQ(assertion.assertionID(), 0u);

  assertion.setHeld(true);
  EXPECT_FALSE(assertion.isHeld()) << "held before the system answered";
  EXPECT_TRUE(assertion.isAsking());
  assertion.setHeld(true);  // one question at a time
  f.settle();
  // By now the assertion is held, so this third call must not ask again: creations stays at 1.
  assertion.setHeld(true);
  EXPECT_EQ(f.system.state().creations, 1);
  ASSERT_TRUE(assertion.isHeld());
  ASSERT_EQ(f.system.state().held.size(), 1u);
  // Both names refer into the entry of the held list, so they are read before the release below
  // removes it.
  const auto& [id, held] = *f.system.state().held.begin();
  EXPECT_EQ(assertion.assertionID(), id);
  EXPECT_EQ(held.type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(held.reason, "Pivra Companion is sharing this computer.");

  assertion.setHeld(false);
  assertion.setHeld(false);
  EXPECT_EQ(f.system.state().releases, 1);
  EXPECT_TRUE(f.system.state().held.empty());
  EXPECT_TRUE(f.system.state().strayReleases.empty());
  EXPECT_FALSE(assertion.isHeld());
  EXPECT_EQ(assertion.assertionID(), 0u);
}

TEST(PowerAssertion, RefusedCreationStaysUnheldAndIsAskedAgain) {
  PowerFixture f;
  f.system.state().refuseNext = 1;
  PowerAssertion assertion(std::string(kPreventUserIdleDisplaySleep),
                           std::string(PowerAssertion::displayAwakeReason), f.system.port());
  assertion.setHeld(true);
  f.settle();
  EXPECT_FALSE(assertion.isHeld());
  // The refusal has to end the question too; one still counted as out would make the next
  // setHeld(true) ask nothing.
  EXPECT_FALSE(assertion.isAsking());
  EXPECT_EQ(assertion.assertionID(), 0u);
  // Releasing what was never held asks nothing of the system.
  assertion.setHeld(false);
  EXPECT_EQ(f.system.state().releases, 0);

  assertion.setHeld(true);
  f.settle();
  // The refused request counts as well: one refused and one granted make 2.
  EXPECT_EQ(f.system.state().creations, 2);
  EXPECT_TRUE(assertion.isHeld());
  EXPECT_EQ(f.system.state().held.size(), 1u);
}

// Answers that come when nobody wants them any more are given back; one that
// comes when it is wanted again is kept.
TEST(PowerAssertion, LateAnswersFollowWhatIsWantedWhenTheyCome) {
  PowerFixture f;
  // Answers now wait for answerHeld(), which leaves room to change what is wanted while a question
  // is out.
  f.system.state().holdAnswers = true;
  {
    PowerAssertion assertion(std::string(kPreventUserIdleSystemSleep), "late", f.system.port());
    assertion.setHeld(true);
    assertion.setHeld(false);
    f.system.answerHeld();
    f.settle();
    EXPECT_FALSE(assertion.isHeld());
    EXPECT_TRUE(f.system.state().held.empty());
    // The system did grant the request, so an unwanted grant costs one release.
    EXPECT_EQ(f.system.state().releases, 1);

    assertion.setHeld(true);
    assertion.setHeld(false);
    assertion.setHeld(true);  // wanted again while the question is out
    f.system.answerHeld();
    f.settle();
    EXPECT_TRUE(assertion.isHeld());
    // One creation from the round above and one here: the second setHeld(true) of this round
    // joined the question already out.
    EXPECT_EQ(f.system.state().creations, 2);
    EXPECT_EQ(f.system.state().held.size(), 1u);
    assertion.setHeld(false);
    // Gone while asking: the answer is released when it comes.
    assertion.setHeld(true);
  }
  // The assertion is destroyed by now, so the release must not depend on the object that asked.
  f.system.answerHeld();
  f.settle();
  EXPECT_TRUE(f.system.state().held.empty());
  EXPECT_TRUE(f.system.state().strayReleases.empty());
}

TEST(PowerAssertion, DestructionReleasesWhatIsHeld) {
  PowerFixture f;
  {
    PowerAssertion held(std::string(kPreventUserIdleSystemSleep), "held", f.system.port());
    PowerAssertion idle(std::string(kPreventUserIdleDisplaySleep), "idle", f.system.port());
    held.setHeld(true);
    f.settle();
    EXPECT_EQ(f.system.state().held.size(), 1u);
  }
  EXPECT_TRUE(f.system.state().held.empty());
  // Only the held one is released; destroying idle, which never asked, adds nothing to the count.
  EXPECT_EQ(f.system.state().releases, 1);
}

}  // namespace
}  // namespace kiv
