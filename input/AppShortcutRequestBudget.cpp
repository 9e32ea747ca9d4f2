/*
 * Credits tokens for the time since the previous call, capped at capacity, then spends one if at
 * least a whole one is there.
 */
#include "input/AppShortcutRequestBudget.h"

#include <algorithm>
#include <cmath>

namespace kiv {

bool AppShortcutRequestBudget::consume(double now) {
  if (!std::isfinite(now)) return false;
  if (lastTime) {
    double elapsed = std::max(0.0, now - *lastTime);
    tokens = std::min(kCapacity, tokens + kRefillPerSecond * elapsed);
  }
  lastTime = now;
  if (tokens >= 1) {
    tokens -= 1;
    return true;
  }
  return false;
}

}  // namespace kiv
