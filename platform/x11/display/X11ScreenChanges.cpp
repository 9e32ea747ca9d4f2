/*
 * Turns RandR notices on a connection of its own into single owner callbacks. The loop's watch
 * runs `processEvents`, which empties Xlib's queue and posts a report unless one is already
 * waiting. `reportPending_` links the two: set when a report is posted, cleared just before the
 * callback runs.
 */
#include "platform/x11/display/X11ScreenChanges.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <sys/epoll.h>

#include "platform/x11/X11Connection.h"

namespace kiv {

std::variant<std::unique_ptr<X11ScreenChanges>, X11DisplayError> X11ScreenChanges::open(
    const std::string& displayName, MainLoop& loop) {
  auto opened = X11Connection::open(displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) {
    return X11DisplayError::noServer;
  }
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  Display* d = connection->display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // RandR 1.1 is refused here, while 1.2 and 2.0 pass.
  if (!XRRQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    return X11DisplayError::noRandR;
  }
  return std::unique_ptr<X11ScreenChanges>(
      new X11ScreenChanges(std::move(connection), loop, eventBase));
}

X11ScreenChanges::X11ScreenChanges(std::unique_ptr<X11Connection> connection, MainLoop& loop,
                                   int eventBase)
    : connection_(std::move(connection)), loop_(loop), eventBase_(eventBase) {
  Display* d = connection_->display();
  XRRSelectInput(d, DefaultRootWindow(d),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSync(d, False);
  watch_ = loop_.watch(connection_->fd(), EPOLLIN, [this](std::uint32_t) { processEvents(); });
}

X11ScreenChanges::~X11ScreenChanges() {
  watch_.cancel();
}

void X11ScreenChanges::processEvents() {
  if (connection_->lost()) {
    watch_.cancel();
    return;
  }
  Display* d = connection_->display();
  bool changed = false;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // CRTC and output notices both arrive as RRNotify with different subtypes, so two comparisons
    // cover the three selected masks.
    if (event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      changed = true;
    }
  }
  // Reading can itself reveal a lost connection; changes read before that are still reported.
  if (connection_->lost()) watch_.cancel();
  if (!changed || *reportPending_) return;
  // Notices that arrive before the report runs join this batch.
  *reportPending_ = true;
  loop_.post([this, pending = std::weak_ptr<bool>(reportPending_)] {
    auto flag = pending.lock();
    if (!flag || !*flag) return;
    *flag = false;
    // The copy keeps the callable alive if the handler replaces `onChange` or destroys this
    // object, and no member is touched after the call.
    if (auto report = onChange) report();
  });
}

}  // namespace kiv
