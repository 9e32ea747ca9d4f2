#pragma once

// Test helpers for code that talks to a real X server.
//
// `requireDisplay()` gives the DISPLAY that scripts/test exports (its Xvfb). Without
// one the calling test is skipped with the reason, except under CI (CI=true), where
// a missing X server is a failure: those tests must run there.
//
// `PrivateXvfb` (tests/support/PrivateXvfb.h) starts an Xvfb of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/PrivateXvfb.h"

namespace kiv::test {

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Call through SKIP_WITHOUT_X_SERVER() at the top of a test.
inline std::optional<std::string> displayOrReason(std::string& reason) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return std::string(display);
  reason = "no X server: DISPLAY is not set (scripts/test starts Xvfb)";
  return std::nullopt;
}

#define SKIP_WITHOUT_X_SERVER()                         \
  do {                                                  \
    std::string skipReason;                             \
    if (!::kiv::test::displayOrReason(skipReason)) {    \
      if (::kiv::test::underCi()) FAIL() << skipReason; \
      GTEST_SKIP() << skipReason;                       \
    }                                                   \
  } while (0)

}  // namespace kiv::test
