/*
 * Ties one screen-saver suspension to an object's lifetime: `suspend` sends the request and the
 * destructor sends its counterpart. Both flush, because neither request has a reply that would
 * push it out of Xlib's buffer.
 */
#include "platform/x11/desktop/X11ScreenSaverSuspension.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kiv {

bool X11ScreenSaverSuspension::supported(X11Connection& connection) {
  if (connection.lost()) return false;
  Display* display = connection.display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Suspension came with version 1.1.
  return XScreenSaverQueryExtension(display, &eventBase, &errorBase) &&
         XScreenSaverQueryVersion(display, &major, &minor) && (major > 1 || minor >= 1) &&
         !connection.lost();
}

std::unique_ptr<X11ScreenSaverSuspension> X11ScreenSaverSuspension::suspend(
    X11Connection& connection) {
  if (connection.lost()) return nullptr;
  XScreenSaverSuspend(connection.display(), True);
  XFlush(connection.display());
  return std::unique_ptr<X11ScreenSaverSuspension>(new X11ScreenSaverSuspension(connection));
}

X11ScreenSaverSuspension::~X11ScreenSaverSuspension() {
  // On a lost connection there is nothing to undo, since the server drops a client's suspensions
  // with it.
  if (!connection_.lost()) {
    XScreenSaverSuspend(connection_.display(), False);
    XFlush(connection_.display());
  }
}

}  // namespace kiv
