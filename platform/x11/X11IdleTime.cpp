/*
 * Both functions make their main request inside an ErrorTrap, whose failed() syncs with the server
 * first, so an error that X reports late, or a lost connection, still turns into an empty or false
 * result.
 */
#include "platform/x11/X11IdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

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
  // The extension counts idle time in milliseconds: 1500 becomes 1.5.
  return static_cast<double>(info->idle) / 1000.0;
}

bool x11DeclareUserActivity(X11Connection& connection) {
  Display* display = connection.display();
  if (!display || connection.lost()) return false;
  X11Connection::ErrorTrap trap(connection);
  XResetScreenSaver(display);
  int eventBase = 0, errorBase = 0;
  if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // DPMSForceLevel is a request error while DPMS is disabled, and the trap would then report
    // failure; a display already on needs no request.
    if (DPMSInfo(display, &level, &enabled) && enabled && level != DPMSModeOn) {
      DPMSForceLevel(display, DPMSModeOn);
    }
  }
  return !trap.failed();
}

}  // namespace kiv
