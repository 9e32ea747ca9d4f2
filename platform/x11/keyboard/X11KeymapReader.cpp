#include "platform/x11/keyboard/X11KeymapReader.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace kiv {

struct X11KeymapReader::Shared {
  std::mutex mutex;
  bool stop = false;
  // The newest fence asked for, and whether a read of it is still owed (the
  // loop clears it when it ends a read itself).
  std::uint32_t fence = 0;
  bool owed = false;
  // The fence window now in use (replaced when someone else destroyed it).
  unsigned long window = 0;
  int wake = -1;
  std::string displayName;
  unsigned long atom = 0;
  LoopPoster poster;
  // Loop thread only: the reader (alive while this is) and the pending answer.
  X11KeymapReader* owner = nullptr;
  Done done;

  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }
  void drainWake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
  }
  // Runs the pending answer (loop thread).
  void answer(std::shared_ptr<X11XkbDesc> map) {
    if (!done) return;
    auto call = std::move(done);
    done = nullptr;
    call(std::move(map));
  }
};

namespace {

// How long the worker sleeps between looks at a fence that did not come back
// (a property notice wakes it sooner), and between attempts to open its
// connection; each such wait also tells the loop, which ends the read if its
// own connection is lost.
constexpr std::chrono::milliseconds kStall{1000};

enum class FenceState { behind, passed, gone };

// Whether the fence window carries `fence` (or a later number) yet.
FenceState fenceState(Display* d, Window window, Atom atom, std::uint32_t fence) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return FenceState::gone;  // BadWindow: destroyed by someone else
  std::optional<std::uint32_t> value;
  if (data && type == XA_CARDINAL && format == 32 && count == 1)
    value = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return value && static_cast<std::int32_t>(*value - fence) >= 0 ? FenceState::passed
                                                                 : FenceState::behind;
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
  shared_->owner = this;
  if (!connection_.lost()) {
    Display* d = connection_.display();
    shared_->displayName = DisplayString(d);
    fenceAtom_ = XInternAtom(d, "_PIVRA_COMPANION_KEYMAP_FENCE", False);
    shared_->atom = fenceAtom_;
    writeFence();
  }
  if (shared_->wake >= 0) worker_ = std::thread([this] { work(); });
}

X11KeymapReader::~X11KeymapReader() {
  shared_->done = nullptr;
  shared_->owner = nullptr;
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

void X11KeymapReader::writeFence() {
  Display* d = connection_.display();
  if (!fenceWindow_) {
    XSetWindowAttributes attributes{};
    fenceWindowRequest_ = NextRequest(d);
    fenceWindow_ = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent,
                                 InputOnly, CopyFromParent, 0, &attributes);
    std::lock_guard lock(shared_->mutex);
    shared_->window = fenceWindow_;
  }
  const unsigned long value = fence_;
  XChangeProperty(d, fenceWindow_, fenceAtom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(d);
}

void X11KeymapReader::read(Done done) {
  if (!worker_.joinable() || !fenceWindow_ || connection_.lost()) {
    // Answered on a later turn, as a read from the worker would be.
    shared_->poster.post(
        [done = std::move(done)]() mutable { done(std::shared_ptr<X11XkbDesc>()); });
    return;
  }
  shared_->done = std::move(done);
  ++fence_;
  writeFence();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->fence = fence_;
    shared_->owed = true;
  }
  shared_->signal();
}

void X11KeymapReader::stalled(unsigned long goneWindow, bool seen) {
  if (!shared_->done) return;  // answered meanwhile
  if (connection_.lost()) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->owed = false;
    }
    shared_->signal();
    shared_->answer(nullptr);
    return;
  }
  if (!goneWindow || goneWindow != fenceWindow_) return;
  // The new window is this reader's own addition to the connection: it never
  // waits for a server that reads nothing more (the socket full). Nothing is
  // touched then, not even Xlib's buffer; the next notice, a second later,
  // tries again.
  pollfd socket{connection_.fd(), POLLOUT, 0};
  if (::poll(&socket, 1, 0) != 1 || !(socket.revents & POLLOUT)) return;
  // A window the worker cannot find may only not be made yet: its making is
  // still on its way to the server (one that has not read this connection's
  // last requests), and a new one would wait behind it just the same, again
  // and again. So it is made again only once it surely existed: the worker
  // saw it, or the server answered a later request of this connection.
  Display* d = connection_.display();
  if (!seen && LastKnownRequestProcessed(d) < fenceWindowRequest_) return;
  // Someone else destroyed it: a new one carries the same number. The old one
  // is not destroyed again (that would be an error on this connection).
  fenceWindow_ = 0;
  writeFence();
  shared_->signal();
}

void X11KeymapReader::work() {
  // Only what the worker shares is touched here: `this` may be used for nothing
  // else (the loop thread owns the rest).
  const std::shared_ptr<Shared> shared = shared_;
  std::unique_ptr<X11Connection> connection;
  // Sleeps until woken, an event comes or `timeoutMs` pass; false once a stop
  // was asked. The stop is looked at after the wake-ups are drained, so a
  // drained wake-up never hides it. A lost connection is let go first: its
  // socket would wake the poll at once, again and again (a read opens a new
  // one, once a second).
  auto wait = [&](int timeoutMs) {
    if (connection && connection->lost()) connection.reset();
    pollfd fds[2] = {{shared->wake, POLLIN, 0}, {connection ? connection->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    if (fds[0].revents & POLLIN) shared->drainWake();
    if (connection && !connection->lost()) dropEvents(connection->display());
    std::lock_guard lock(shared->mutex);
    return !shared->stop;
  };
  // Runs on the loop, if the reader is still there.
  auto toLoop = [&](std::function<void(Shared&)> fn) {
    shared->poster.post([weak = std::weak_ptr<Shared>(shared), fn = std::move(fn)] {
      if (auto alive = weak.lock(); alive && alive->owner) fn(*alive);
    });
  };
  unsigned long watched = 0;  // the fence window this connection listens to
  unsigned long seen = 0;     // the fence window this connection last found
  // When the loop was last told of a read that waits, and for which fence.
  auto told = std::chrono::steady_clock::now();
  std::uint32_t toldOf = 0;
  for (;;) {
    std::uint32_t fence = 0;
    unsigned long window = 0;
    bool owed = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stop) return;
      owed = shared->owed;
      fence = shared->fence;
      window = shared->window;
    }
    if (!owed) {
      if (!wait(-1)) return;
      continue;
    }
    if (connection && connection->lost()) connection.reset();
    if (!connection) {
      auto opened = X11Connection::open(shared->displayName);
      if (auto* made = std::get_if<std::unique_ptr<X11Connection>>(&opened)) {
        connection = std::move(*made);
        watched = 0;
      }
    }
    FenceState state = FenceState::behind;
    if (connection) {
      Display* d = connection->display();
      if (watched != window) {
        // Wakes this thread when the fence is written, instead of asking in a loop.
        XSelectInput(d, window, PropertyChangeMask);
        watched = window;
      }
      state = fenceState(d, window, shared->atom, fence);
      if (state == FenceState::gone) {
        watched = 0;  // listened to again once it exists (it may not be made yet)
      } else {
        seen = window;
      }
      if (state == FenceState::passed) {
        auto read = readKeyboardMap(d);
        if (connection->lost()) continue;  // opened again next round
        std::shared_ptr<X11XkbDesc> map;
        if (read) map = std::make_shared<X11XkbDesc>(std::move(read));
        {
          std::lock_guard lock(shared->mutex);
          // A read ended by the loop meanwhile, or a newer fence: not this answer.
          if (!shared->owed || shared->fence != fence) continue;
          shared->owed = false;
        }
        toLoop([map = std::move(map)](Shared& alive) mutable { alive.answer(std::move(map)); });
        continue;
      }
      if (connection->lost()) continue;
    }
    // Told to the loop at once when the window is gone, else once a second.
    const auto now = std::chrono::steady_clock::now();
    if (fence != toldOf) {
      told = now;
      toldOf = fence;
    }
    if (state == FenceState::gone || now - told >= kStall) {
      const unsigned long gone = state == FenceState::gone ? window : 0;
      const bool wasSeen = gone && gone == seen;
      toLoop([gone, wasSeen](Shared& alive) { alive.owner->stalled(gone, wasSeen); });
      told = now;
    }
    if (!wait(static_cast<int>(kStall.count()))) return;
  }
}

}  // namespace kiv
