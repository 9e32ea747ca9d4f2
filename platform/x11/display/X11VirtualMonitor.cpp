#include "platform/x11/display/X11VirtualMonitor.h"

#include <sys/epoll.h>

#include <algorithm>

#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11MirroringRandR.h"

namespace kiv {

std::variant<std::unique_ptr<X11VirtualMonitor>, X11DisplayError> X11VirtualMonitor::open(
    const std::string& displayName, MainLoop& loop, X11DisplayUndo& undo) {
  auto opened = randr::openRandR15(displayName);
  if (auto* error = std::get_if<X11DisplayError>(&opened)) return *error;
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  return std::unique_ptr<X11VirtualMonitor>(
      new X11VirtualMonitor(std::move(connection), loop, undo));
}

X11VirtualMonitor::X11VirtualMonitor(std::unique_ptr<X11Connection> connection, MainLoop& loop,
                                     X11DisplayUndo& undo)
    : connection_(std::move(connection)), loop_(loop), undo_(undo) {
  Display* d = connection_->display();
  atom_ = XInternAtom(d, randr::kVirtualMonitorName, False);
  XRRSelectInput(d, DefaultRootWindow(d),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // What an earlier run left behind: first everything its record holds (CRTCs
  // back before the screen shrinks), then a monitor the record did not cover.
  // The windows go back on the undo's worker: the window manager takes its
  // time, and the loop is not held for it.
  undo_.restore(*connection_, X11DisplayUndo::Windows::inBackground, loop_.poster());
  if (randr::monitor(*connection_, atom_)) XRRDeleteMonitor(d, DefaultRootWindow(d), atom_);
  XSync(d, False);
  watch_ = loop_.watch(connection_->fd(), EPOLLIN, [this](std::uint32_t) { processEvents(); });
}

X11VirtualMonitor::~X11VirtualMonitor() {
  watch_.cancel();
  poll_.cancel();
  if (live_) removeMonitor();
}

bool X11VirtualMonitor::isSupported() {
  if (connection_->lost()) return false;
  Display* d = connection_->display();
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (!XRRGetScreenSizeRange(d, DefaultRootWindow(d), &minW, &minH, &maxW, &maxH)) return false;
  auto resources = randr::resources(d);
  auto [right, bottom] = randr::crtcExtent(*connection_, resources.get());
  if (live_) right = baseWidth_;
  return right + largestWidth <= maxW && std::max(bottom, largestHeight) <= maxH;
}

bool X11VirtualMonitor::place(int width, int height) {
  auto& connection = *connection_;
  Display* d = connection.display();
  X11ScreenSize screen{std::max(baseWidth_ + width, 1), std::max(baseHeight_, height), 0, 0};
  if (auto original = undo_.record().screen) {
    screen.width = std::max(screen.width, original->width);
    screen.height = std::max(screen.height, original->height);
  }
  screen.mmWidth = baseMmWidth_ * screen.width / std::max(baseWidth_, 1);
  screen.mmHeight = baseMmHeight_ * screen.height / std::max(baseHeight_, 1);
  // Keep room for outputs that scan beyond the base area (mirroring us, for one).
  auto resources = randr::resources(d);
  auto [right, bottom] = randr::crtcExtent(connection, resources.get());
  screen.width = std::max(screen.width, right);
  screen.height = std::max(screen.height, bottom);
  auto before = randr::screenSize(connection);

  randr::ServerGrab grab(connection);
  bool growing = screen.width >= before.width && screen.height >= before.height;
  if (growing && !(screen == before) && !randr::setScreenSize(connection, screen)) return false;
  XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
  if (!info) return false;
  info->name = atom_;
  info->primary = False;
  info->automatic = False;
  info->x = baseWidth_;
  info->y = 0;
  info->width = width;
  info->height = height;
  info->mwidth = std::max(1, baseMmWidth_ * width / std::max(baseWidth_, 1));
  info->mheight = std::max(1, baseMmHeight_ * height / std::max(baseHeight_, 1));
  X11Connection::ErrorTrap trap(connection);
  // The server refuses a second monitor of the same name: the old one goes first.
  if (live_) XRRDeleteMonitor(d, DefaultRootWindow(d), atom_);
  XRRSetMonitor(d, DefaultRootWindow(d), info);
  XRRFreeMonitors(info);
  bool ok = !trap.failed();
  if (ok && !growing) ok = randr::setScreenSize(connection, screen);
  if (!ok) {
    // Back as it was: the earlier monitor (if any) and the earlier screen size.
    XRRDeleteMonitor(d, DefaultRootWindow(d), atom_);
    if (live_) {
      XRRMonitorInfo* old = XRRAllocateMonitor(d, 0);
      if (old) {
        old->name = atom_;
        old->x = baseWidth_;
        old->width = width_;
        old->height = height_;
        old->mwidth = std::max(1, baseMmWidth_ * width_ / std::max(baseWidth_, 1));
        old->mheight = std::max(1, baseMmHeight_ * height_ / std::max(baseHeight_, 1));
        XRRSetMonitor(d, DefaultRootWindow(d), old);
        XRRFreeMonitors(old);
      }
    }
    randr::setScreenSize(connection, before);
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

std::optional<std::uint32_t> X11VirtualMonitor::create(int width, int height,
                                                       std::function<void()> onRemoved) {
  if (live_ || width <= 0 || height <= 0 || !isSupported()) return std::nullopt;
  auto& connection = *connection_;
  Display* d = connection.display();
  auto screen = randr::screenSize(connection);
  auto resources = randr::resources(d);
  auto [right, bottom] = randr::crtcExtent(connection, resources.get());
  // The new area starts where the outputs' area ends.
  baseWidth_ = right > 0 ? right : screen.width;
  baseHeight_ = bottom > 0 ? bottom : screen.height;
  baseMmWidth_ = screen.mmWidth * baseWidth_ / std::max(screen.width, 1);
  baseMmHeight_ = screen.mmHeight * baseHeight_ / std::max(screen.height, 1);
  std::string name = randr::displayName(connection);
  if (!undo_.noteScreen(name, screen) || !undo_.noteVirtualMonitor(name)) return std::nullopt;
  if (!place(width, height)) {
    undo_.forgetVirtualMonitor();
    undo_.forgetScreen();
    return std::nullopt;
  }
  live_ = true;
  onRemoved_ = std::move(onRemoved);
  // RandR sends no notification when another client deletes a monitor: look.
  poll_ = loop_.every(kPollSeconds, [this] { processEvents(); });
  // Our own change notices are read now, so they are not taken for a removal later.
  processEvents();
  return static_cast<std::uint32_t>(atom_);
}

bool X11VirtualMonitor::resize(std::uint32_t display, int width, int height) {
  if (!live_ || display != atom_ || width <= 0 || height <= 0) return false;
  if (width == width_ && height == height_) return true;
  Display* d = connection_->display();
  int maxW = 0, maxH = 0, minW = 0, minH = 0;
  if (!XRRGetScreenSizeRange(d, DefaultRootWindow(d), &minW, &minH, &maxW, &maxH) ||
      baseWidth_ + width > maxW || height > maxH)
    return false;
  bool ok = place(width, height);
  processEvents();
  return ok;
}

void X11VirtualMonitor::remove(std::uint32_t display) {
  if (!live_ || display != atom_) return;
  removeMonitor();
}

void X11VirtualMonitor::removeMonitor() {
  live_ = false;
  poll_.cancel();
  onRemoved_ = nullptr;
  auto& connection = *connection_;
  if (!connection.lost()) {
    Display* d = connection.display();
    randr::ServerGrab grab(connection);
    if (randr::monitor(connection, atom_)) XRRDeleteMonitor(d, DefaultRootWindow(d), atom_);
    shrinkScreen();
  }
  undo_.forgetVirtualMonitor();
  if (!connection.lost()) processEvents();
}

void X11VirtualMonitor::shrinkScreen() {
  auto screen = undo_.record().screen;
  if (!screen || undo_.record().display != randr::displayName(*connection_)) return;
  auto resources = randr::resources(connection_->display());
  auto [right, bottom] = randr::crtcExtent(*connection_, resources.get());
  // Outputs still scanning the added area (mirroring it) keep the screen large;
  // the note then stays, for whoever puts those outputs back.
  X11ScreenSize target = *screen;
  target.width = std::max(target.width, right);
  target.height = std::max(target.height, bottom);
  if (!(randr::screenSize(*connection_) == target)) randr::setScreenSize(*connection_, target);
  if (target == *screen) undo_.forgetScreen();
}

bool X11VirtualMonitor::keepInsideScreen() {
  auto& connection = *connection_;
  auto monitor = randr::monitor(connection, atom_);
  if (!monitor) return true;
  Display* d = connection.display();
  // The server's own size, not Xlib's copy, which follows only its events.
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  {
    X11Connection::ErrorTrap trap(connection);
    if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &width, &height, &border, &depth) ||
        trap.failed())
      return true;  // unknown: nothing to act on
  }
  const int right = monitor->x + monitor->width, bottom = monitor->y + monitor->height;
  if (right <= int(width) && bottom <= int(height)) return true;
  // An outside change (xrandr without --fb, for one) shrank the screen under
  // the monitor: the area is made framebuffer again, as at creation.
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (!XRRGetScreenSizeRange(d, DefaultRootWindow(d), &minW, &minH, &maxW, &maxH)) return false;
  X11ScreenSize target{std::max(int(width), right), std::max(int(height), bottom), 0, 0};
  if (target.width > maxW || target.height > maxH) return false;
  target.mmWidth = std::max(1, baseMmWidth_ * target.width / std::max(baseWidth_, 1));
  target.mmHeight = std::max(1, baseMmHeight_ * target.height / std::max(baseHeight_, 1));
  return randr::setScreenSize(connection, target);
}

void X11VirtualMonitor::processEvents() {
  Display* d = connection_->display();
  if (!connection_->lost()) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XRRUpdateConfiguration(&event);
    }
  }
  if (!live_) return;
  bool gone = connection_->lost() || !randr::monitor(*connection_, atom_);
  if (!gone && !keepInsideScreen()) {
    // The screen shrank under it and cannot grow again: a monitor over no
    // framebuffer shows nothing, so it goes, reported as any removal.
    Display* display = connection_->display();
    XRRDeleteMonitor(display, DefaultRootWindow(display), atom_);
    XSync(display, False);
    gone = true;
  }
  if (!gone) return;
  live_ = false;
  poll_.cancel();
  // Someone else removed it: the screen is given back its size all the same.
  if (!connection_->lost()) shrinkScreen();
  undo_.forgetVirtualMonitor();
  auto notice = std::move(onRemoved_);
  onRemoved_ = nullptr;
  if (notice) notice();
}

}  // namespace kiv
