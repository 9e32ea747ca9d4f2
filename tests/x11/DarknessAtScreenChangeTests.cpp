// The darkening's reading of local input around screen changes, on the
// simulated platform and virtual time: the X idle count restarts when the
// server moves the pointer off an output a change took away (at the change)
// and again at the mode's own answer to it (a second later). Such a restart
// leaves the displays as they were; input after that lights them.

#include <gtest/gtest.h>

#include <optional>

#include "tests/session/SimulatedPlatform.h"

namespace kiv {
namespace {

TEST(DarknessAtScreenChange, ARestartOfTheIdleCountAtAScreenChangeLeavesTheDisplaysAsTheyWere) {
  struct Case {
    const char* name;
    std::optional<double> localInputAt;  // seconds after the phone's input, before the change
    double restartAt;                    // the idle count's restart after the change at 5 s
    bool dark;                           // after the look 2 s after the restart
  };
  const Case cases[] = {
      {"the server moves the pointer at the change", std::nullopt, 5.0, true},
      {"the mode's answer a second later", std::nullopt, 6.2, true},
      {"someone uses the computer after the change", std::nullopt, 8.5, false},
      {"lit by someone before the change stays lit", 3.0, 5.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimulatedPlatform sim;
    auto model = CompanionModel::make(sim.platform());
    sim.loop.runUntilIdle();
    model->setPivraDisplayEnabled(true);
    sim.loop.runUntilIdle();
    ASSERT_TRUE(model->pivraDisplay().displayID());
    const double start = sim.loop.uptime();
    double restart = start - 60;  // nobody at the computer for a minute
    // Runs the loop to `at` s after the phone's input, the idle count following.
    const auto runTo = [&](double at) {
      while (sim.loop.uptime() < start + at - 1e-9) {
        sim.localIdleSeconds = sim.loop.uptime() - restart;
        sim.loop.advance(0.1);
      }
      sim.localIdleSeconds = sim.loop.uptime() - restart;
    };
    model->notePhoneInput();
    sim.localIdleSeconds = sim.loop.uptime() - restart;
    model->setPivraOnlyEnabled(true);
    ASSERT_FALSE(model->darkener().darkened().empty()) << "the phone's input darkens";
    if (c.localInputAt) {
      runTo(*c.localInputAt);
      restart = sim.loop.uptime();
    }
    runTo(5.0);
    const bool darkBeforeChange = !model->darkener().darkened().empty();
    EXPECT_EQ(darkBeforeChange, !c.localInputAt);
    sim.systemEvents.fire(SystemEvent::screenParametersChanged);
    runTo(c.restartAt);
    restart = sim.loop.uptime();
    runTo(c.restartAt + 2.0);
    EXPECT_EQ(!model->darkener().darkened().empty(), c.dark);
  }
}

}  // namespace
}  // namespace kiv
