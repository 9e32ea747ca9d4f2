#include "platform/x11/X11KeymapReader.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace kiv {

struct X11KeymapReader::Shared {
  std::mutex mutex;
  bool stop = false;
  // The newest fence asked for, and whether a read of it is still owed.
  std::uint32_t fence = 0;
  bool owed = false;
  int wake = -1;
  std::string displayName;
  unsigned long window = 0;
  unsigned long atom = 0;
  LoopPoster poster;
  // Loop thread only.
  Done done;

  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }
  void drainWake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
  }
};

namespace {

// The fence number the window carries now, if any.
std::optional<std::uint32_t> fenceValue(Display* d, Window window, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<std::uint32_t> value;
  if (data && type == XA_CARDINAL && format == 32 && count == 1)
    value = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return value;
}

// The notices every client receives (keymap changes) are read and dropped, so
// the server never has to hold them for this connection.
void dropEvents(Display* d) {
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
}

}  // namespace

X11KeymapReader::X11KeymapReader(X11Connection& connection, LoopPoster poster)
    : connection_(connection), shared_(std::make_shared<Shared>()) {
  shared_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared_->poster = std::move(poster);
  if (!connection_.lost()) {
    Display* d = connection_.display();
    shared_->displayName = DisplayString(d);
    XSetWindowAttributes attributes{};
    fenceWindow_ = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent,
                                 InputOnly, CopyFromParent, 0, &attributes);
    fenceAtom_ = XInternAtom(d, "_PIVRA_COMPANION_KEYMAP_FENCE", False);
    shared_->window = fenceWindow_;
    shared_->atom = fenceAtom_;
  }
  if (shared_->wake >= 0) worker_ = std::thread([this] { work(); });
}

X11KeymapReader::~X11KeymapReader() {
  shared_->done = nullptr;
  if (worker_.joinable()) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->signal();
    worker_.join();
  }
  if (shared_->wake >= 0) ::close(shared_->wake);
  if (fenceWindow_ && !connection_.lost()) {
    XDestroyWindow(connection_.display(), fenceWindow_);
    XFlush(connection_.display());
  }
}

void X11KeymapReader::read(Done done) {
  auto answer = [&](std::shared_ptr<X11XkbDesc> map) {
    // Answered on a later turn, as a read from the worker would be.
    shared_->poster.post(
        [done = std::move(done), map = std::move(map)]() mutable { done(std::move(map)); });
  };
  if (!worker_.joinable() || !fenceWindow_ || connection_.lost()) return answer(nullptr);
  shared_->done = std::move(done);
  ++fence_;
  Display* d = connection_.display();
  const unsigned long value = fence_;
  XChangeProperty(d, fenceWindow_, fenceAtom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(d);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->fence = fence_;
    shared_->owed = true;
  }
  shared_->signal();
}

void X11KeymapReader::work() {
  // Only what the worker shares is touched here: `this` may be used for nothing
  // else (the loop thread owns the rest).
  const std::shared_ptr<Shared> shared = shared_;
  std::unique_ptr<X11Connection> connection;
  auto display = [&]() -> Display* { return connection ? connection->display() : nullptr; };
  // Waits up to `timeoutMs` for the wake-up or the connection; drops X events.
  auto wait = [&](int timeoutMs) {
    pollfd fds[2] = {{shared->wake, POLLIN, 0}, {connection ? connection->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    if (fds[0].revents & POLLIN) shared->drainWake();
    if (connection && !connection->lost()) dropEvents(display());
  };
  auto stopping = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->stop;
  };
  for (;;) {
    wait(-1);
    std::uint32_t fence = 0;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stop) return;
      if (!shared->owed) continue;
      shared->owed = false;
      fence = shared->fence;
    }
    std::shared_ptr<X11XkbDesc> map;
    if (!connection) {
      auto opened = X11Connection::open(shared->displayName);
      if (auto* made = std::get_if<std::unique_ptr<X11Connection>>(&opened))
        connection = std::move(*made);
    }
    if (connection && !connection->lost()) {
      Display* d = display();
      // Wakes this thread when the fence is written, instead of asking in a loop.
      XSelectInput(d, shared->window, PropertyChangeMask);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      bool passed = false;
      while (!passed && !connection->lost() && !stopping() &&
             std::chrono::steady_clock::now() < deadline) {
        auto value = fenceValue(d, shared->window, shared->atom);
        passed = value && static_cast<std::int32_t>(*value - fence) >= 0;
        if (!passed) wait(20);
      }
      if (passed) {
        auto read = readKeyboardMap(d);
        if (read && !connection->lost()) map = std::make_shared<X11XkbDesc>(std::move(read));
      }
    }
    std::weak_ptr<Shared> weak = shared;
    shared->poster.post([weak, map = std::move(map)]() mutable {
      auto alive = weak.lock();
      if (!alive || !alive->done) return;
      auto done = std::move(alive->done);
      alive->done = nullptr;
      done(std::move(map));
    });
  }
}

}  // namespace kiv
