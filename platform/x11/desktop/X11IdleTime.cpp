/*
 * Reads and resets the X server's idle count, and separates local input from the program's own
 * resets. The two X functions work on the caller's connection; `LocalInputClock` makes no X calls
 * and works on the times and idle seconds it is given. Its result depends on own resets being
 * noted before the reading that shows them.
 */
#include "platform/x11/desktop/X11IdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/x11/X11Connection.h"

namespace kiv {

std::optional<double> x11IdleSeconds(X11Connection& connection) {
  Display* display = connection.display();
  int eventBase = 0, errorBase = 0;
  if (!display || !XScreenSaverQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
  std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), &XFree);
  if (!info) return std::nullopt;
  X11Connection::ErrorTrap trap(connection);
  const Status ok = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info.get());
  if (trap.failed() || !ok) return std::nullopt;
  return static_cast<double>(info->idle) / 1000.0;
}

bool x11DeclareUserActivity(X11Connection& connection) {
  Display* display = connection.display();
  if (!display || connection.lost()) return false;
  // The reset and the DPMS force have no reply, so a refusal shows up only as an X error, which
  // the trap collects.
  X11Connection::ErrorTrap trap(connection);
  XResetScreenSaver(display);
  int eventBase = 0, errorBase = 0;
  if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // Forcing a level while DPMS is disabled is an error in the protocol, and a display that is
    // already on needs nothing.
    if (DPMSInfo(display, &level, &enabled) && enabled && level != DPMSModeOn) {
      DPMSForceLevel(display, DPMSModeOn);
    }
  }
  return !trap.failed();
}

namespace {
// How far a restart may seem to lie before the touch that caused it: the
// count is read in whole milliseconds, after a round trip.
constexpr double kEarlySeconds = 0.05;
// A later reading of the same restart may differ by this much.
constexpr double kSameRestartSeconds = 0.05;
}  // namespace

// Old touches are dropped as new ones come, so the list doesn't grow with every touch. At now =
// 100, entries before 98.95 go.
void LocalInputClock::noteOwnReset(double now) {
  std::erase_if(ownResets_,
                [now](double at) { return at < now - kOwnResetSeconds - kEarlySeconds; });
  ownResets_.push_back(now);
}

bool LocalInputClock::isOwn(double resetAt) const {
  return std::any_of(ownResets_.begin(), ownResets_.end(), [resetAt](double at) {
    return resetAt >= at - kEarlySeconds && resetAt <= at + kOwnResetSeconds;
  });
}

// The idle count is turned into the moment it restarted: now = 100 with 2 s idle gives 98. A touch
// noted at 97.5 claims restarts from 97.45 to 98.5, so 98 is the program's own and `lastInputAt_`
// stays; without that touch, 98 becomes the last input. The first reading counts as a restart.
double LocalInputClock::secondsSinceLocalInput(double now, double idleSeconds) {
  const double resetAt = now - std::max(0.0, idleSeconds);
  const bool restarted = !lastResetSeen_ || resetAt > *lastResetSeen_ + kSameRestartSeconds;
  if (restarted && !isOwn(resetAt)) lastInputAt_ = resetAt;
  if (restarted || resetAt > *lastResetSeen_) lastResetSeen_ = resetAt;
  if (!lastInputAt_) return std::numeric_limits<double>::infinity();
  return std::max(0.0, now - *lastInputAt_);
}

}  // namespace kiv
