/*
 * Computes the next grab time: with interval 10, due 100 and now 107, max(110, 112) gives 112.
 */
#include "platform/screen/GrabPace.h"

#include <algorithm>

namespace kiv {

double nextGrabDue(double now, double due, double interval) {
  if (now - due > interval) return now + interval;
  return std::max(due + interval, now + interval / 2);
}

}  // namespace kiv
