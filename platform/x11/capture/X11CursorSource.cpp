/*
 * Serves pointer positions and cursor images from a private X connection, mostly through round
 * trips made on demand. The loop's watch on the socket and the two queries all drain events
 * through `readEvents`, which turns a cursor notice into the `imageChanged_` flag. `currentCursor`
 * reads the image from the server while that flag is set and otherwise hands out the cached one.
 * Both queries check for a lost connection before and after they talk to the server.
 */
#include "platform/x11/capture/X11CursorSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <sys/epoll.h>

#include <algorithm>

namespace kiv {
namespace {

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};

}  // namespace

// Each colour channel is divided by alpha with rounding, so 0x80400000 becomes 0x80800000: (64 *
// 255 + 64) / 128 = 128. Alpha 0 would divide by zero and returns 0; alpha 255 needs no change.
// The clamp to 255 catches a channel larger than its alpha, which would otherwise spill into the
// neighbouring channel.
std::uint32_t unpremultipliedArgb(unsigned long premultiplied) {
  const auto pixel = static_cast<std::uint32_t>(premultiplied & 0xffffffffu);
  const std::uint32_t alpha = pixel >> 24;
  if (alpha == 0) return 0;
  if (alpha == 255) return pixel;
  auto channel = [alpha](std::uint32_t value) {
    return std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha);
  };
  return (alpha << 24) | (channel((pixel >> 16) & 0xff) << 16) |
         (channel((pixel >> 8) & 0xff) << 8) | channel(pixel & 0xff);
}

std::variant<std::shared_ptr<X11CursorSource>, X11ConnectionError> X11CursorSource::open(
    MainLoop& loop, const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) return *error;
  auto source = std::make_shared<X11CursorSource>(
      Key{}, loop, std::move(std::get<std::unique_ptr<X11Connection>>(opened)));
  return source;
}

X11CursorSource::X11CursorSource(Key, MainLoop& loop, std::unique_ptr<X11Connection> connection)
    : loop_(loop), connection_(std::move(connection)) {
  Display* display = connection_->display();
  int errorBase = 0;
  int major = 0, minor = 0;
  // The version query also tells the server which XFixes version this client speaks, which the
  // extension expects before its other requests.
  if (XFixesQueryExtension(display, &xfixesEventBase_, &errorBase) &&
      XFixesQueryVersion(display, &major, &minor) && major >= 1) {
    hasXFixes_ = true;
    XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
    // Selecting input has no reply to wait for, so without the flush the request could sit in
    // Xlib's buffer and no notices would come.
    XFlush(display);
  }
  watch_ = loop_.watch(connection_->fd(), EPOLLIN, [this](std::uint32_t events) {
    readEvents();
    // The server went away (Xlib marks the connection lost while reading): a
    // closed socket stays readable, so stop watching it.
    if ((events & (EPOLLHUP | EPOLLERR)) || connection_->lost()) watch_.cancel();
  });
}

X11CursorSource::~X11CursorSource() {
  watch_.cancel();
}

// Each operation holds its own shared reference, so the source lives until both are dropped.
// `shared_from_this` needs an object already owned by a shared_ptr, as `open` makes it.
CursorSourcePort X11CursorSource::port() {
  CursorSourcePort port;
  port.pointerLocation = [self = shared_from_this()] { return self->pointerLocation(); };
  port.currentCursor = [self = shared_from_this()] { return self->currentCursor(); };
  return port;
}

void X11CursorSource::readEvents() {
  if (connection_->lost()) return;
  Display* display = connection_->display();
  // Reads what the socket holds without waiting for the server.
  while (!connection_->lost() && XEventsQueued(display, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (hasXFixes_ && event.type == xfixesEventBase_ + XFixesCursorNotify) imageChanged_ = true;
  }
}

std::optional<CursorPoint> X11CursorSource::pointerLocation() {
  if (connection_->lost()) return std::nullopt;
  Display* display = connection_->display();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  const Bool onScreen = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX,
                                      &rootY, &windowX, &windowY, &mask);
  // Waiting for the reply may have pulled events off the socket into Xlib's queue, where epoll no
  // longer sees them; they are drained here.
  readEvents();
  if (!onScreen || connection_->lost()) return std::nullopt;
  return CursorPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::shared_ptr<const CursorImage> X11CursorSource::currentCursor() {
  if (!hasXFixes_ || connection_->lost()) return nullptr;
  readEvents();
  // The flag starts out true, so the first call fetches an image without waiting for a notice.
  if (!imageChanged_) return image_;
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> fetched(
      XFixesGetCursorImage(connection_->display()));
  ++imageReads_;
  if (!fetched || connection_->lost() || fetched->width == 0 || fetched->height == 0) {
    image_ = nullptr;
    return image_;  // asked again on the next call
  }
  // Cleared only after a successful read, so a failed one is retried. A notice that arrives during
  // the read is still queued and sets the flag again at the next `readEvents`.
  imageChanged_ = false;
  auto image = std::make_shared<CursorImage>();
  image->pixelWidth = fetched->width;
  image->pixelHeight = fetched->height;
  image->pointWidth = fetched->width;
  image->pointHeight = fetched->height;
  image->hotspotX = fetched->xhot;
  image->hotspotY = fetched->yhot;
  // Widened before multiplying, since the product of two 16-bit sizes can exceed an int.
  const std::size_t count = static_cast<std::size_t>(fetched->width) * fetched->height;
  image->pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    image->pixels[i] = unpremultipliedArgb(fetched->pixels[i]);
  }
  image_ = std::move(image);
  return image_;
}

}  // namespace kiv
