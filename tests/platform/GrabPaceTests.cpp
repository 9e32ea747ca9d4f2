#include "platform/screen/GrabPace.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiv {
namespace {

// Grabs at most one per 0.1 s on average: a late grab is made up by the next
// (never sooner than half an interval after it), and a pause longer than an
// interval starts the pace again instead of letting grabs come in a burst.
TEST(GrabPace, KeepsTheRateMakesUpForALateGrabAndStartsAgainAfterAPause) {
  constexpr double kInterval = 0.1;
  constexpr double kNever = -std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    double now;
    double due;
    double next;
  };
  const Row rows[] = {
      {"the first grab", 5.0, kNever, 5.1},
      {"on time", 1.0, 1.0, 1.1},
      {"early (a wake-up before the due time)", 0.99, 1.0, 1.1},
      {"late by a third: the next comes sooner", 1.03, 1.0, 1.1},
      {"late by most of an interval: never sooner than half one", 1.08, 1.0, 1.13},
      {"after a pause of ten seconds: one interval from now", 11.0, 1.0, 11.1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_NEAR(nextGrabDue(row.now, row.due, kInterval), row.next, 1e-9);
  }
}

}  // namespace
}  // namespace kiv
