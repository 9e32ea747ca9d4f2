#pragma once

// The seconds since the X server last saw input from any device, as the
// MIT-SCREEN-SAVER extension counts it (XTest's synthetic input counts too),
// and the declaration of user activity that resets it.
//
// Thread: the connection's thread. Absent when the extension is missing or
// the query fails.

#include <optional>
#include <vector>

namespace kiv {

class X11Connection;

std::optional<double> x11IdleSeconds(X11Connection& connection);

// Declares the user active, as input would: the screen saver ends, a display
// that power saving switched off comes back on (DPMS), and the idle time
// starts again from 0. False when the server did not take the request.
bool x11DeclareUserActivity(X11Connection& connection);

// Local input as the idle count shows it, less the program's own resets: the
// count starts again from 0 on input, but also when the program itself
// declares activity or lifts its screen-saver suspension, and those are no one
// at the computer. The program notes each of its own touches; a restart of the
// count found near one (from just before it to `kOwnResetSeconds` after) is
// taken for the program's and leaves the last local input where it was.
// A local input within that moment after a touch is seen at the next one.
//
// Times are system uptime seconds (the loop's clock). Thread: the loop thread.
class LocalInputClock {
 public:
  static constexpr double kOwnResetSeconds = 1.0;

  // The program is about to reset the count, or just did.
  void noteOwnReset(double now);
  // Seconds since the last local input, from the idle count read `now`;
  // infinity when no local input has been seen since the first reading (it
  // found only the program's own reset).
  double secondsSinceLocalInput(double now, double idleSeconds);

 private:
  bool isOwn(double resetAt) const;

  std::vector<double> ownResets_;        // recent ones only
  std::optional<double> lastResetSeen_;  // where the count last restarted
  std::optional<double> lastInputAt_;
};

}  // namespace kiv
