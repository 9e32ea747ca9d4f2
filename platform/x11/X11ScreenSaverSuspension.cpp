/*
 * Asks the server to suspend its screen saver and ties the release to an object's lifetime. The
 * connection is opened, checked for the extension and used for the request before it moves into
 * the object, so an object exists only after a request that raised no error.
 */
#include "platform/x11/X11ScreenSaverSuspension.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kiv {

std::unique_ptr<X11ScreenSaverSuspension> X11ScreenSaverSuspension::suspend(
    const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened);
  if (!connection) return nullptr;
  Display* display = (*connection)->display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Version 1.0 is turned away; 1.1 and 2.0 pass.
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase) ||
      !XScreenSaverQueryVersion(display, &major, &minor) || (major == 1 && minor < 1)) {
    return nullptr;  // suspension came with version 1.1
  }
  X11Connection::ErrorTrap trap(**connection);
  XScreenSaverSuspend(display, True);
  if (trap.failed()) return nullptr;
  return std::unique_ptr<X11ScreenSaverSuspension>(
      new X11ScreenSaverSuspension(std::move(*connection)));
}

X11ScreenSaverSuspension::X11ScreenSaverSuspension(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

X11ScreenSaverSuspension::~X11ScreenSaverSuspension() {
  if (!connection_->lost()) {
    XScreenSaverSuspend(connection_->display(), False);
    // Sends the buffered release before the connection member is destroyed.
    XFlush(connection_->display());
  }
}

}  // namespace kiv
