#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <csetjmp>
#include <map>
#include <mutex>
#include <vector>

namespace kiv {

std::string description(X11ConnectionError error) {
  switch (error) {
    case X11ConnectionError::noServer:
      return "No X server is available. Screen sharing and remote control need an X11 session.";
  }
  return {};
}

namespace {

// Where a loss of the server during this thread's `XOpenDisplay` returns to
// (null while no open is in progress here), and the half-opened display it left.
thread_local sigjmp_buf* openInProgress = nullptr;
thread_local Display* lostWhileOpening = nullptr;

}  // namespace

// Xlib's error handler is one per process: it finds the connection an error
// belongs to and counts it there. The table is the only process-wide state of
// this facility, and it exists because Xlib offers no per-display handler.
struct X11ErrorRouting {
  // Never destroyed: a connection may be closed while the process exits (a
  // capture stream winding down on its own thread, or a connection owned by
  // an object destroyed at exit), after the static objects are gone.
  static X11ErrorRouting& shared() {
    static auto* routing = new X11ErrorRouting;
    return *routing;
  }

  void add(X11Connection* connection) {
    std::lock_guard lock(mutex);
    connections[connection->display_] = connection;
  }
  void remove(X11Connection* connection) {
    std::lock_guard lock(mutex);
    connections.erase(connection->display_);
  }

  static int onError(Display* display, XErrorEvent* event) {
    auto& routing = shared();
    std::lock_guard lock(routing.mutex);
    auto it = routing.connections.find(display);
    if (it != routing.connections.end()) {
      it->second->lastErrorCode_.store(event->error_code, std::memory_order_relaxed);
      it->second->errorCount_.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  // The connection broke. The default handler prints a message; ours stays quiet
  // and the exit handler below marks the connection instead of ending the process.
  // That handler is per display and can only be set once `XOpenDisplay` returned:
  // a loss during the open (its own round trips: XKB, the resource database)
  // would reach Xlib's default, which exits. So an open in progress on this
  // thread is left instead, by a jump back to `openDisplay`: only Xlib's C frames
  // lie between, Xlib has released the display's lock before calling here, and
  // it holds no process-wide lock on these paths. The half-opened display is
  // never used again.
  static int onIOError(Display* display) {
    if (sigjmp_buf* back = openInProgress) {
      openInProgress = nullptr;
      lostWhileOpening = display;
      siglongjmp(*back, 1);
    }
    return 0;
  }
  static void onIOErrorExit(Display*, void* data) {
    auto* connection = static_cast<X11Connection*>(data);
    connection->lost_.store(true, std::memory_order_release);
    connection->errorCount_.fetch_add(1, std::memory_order_relaxed);
  }

  // Xlib cannot close a half-opened display: its socket is closed and the rest
  // kept here (a few kilobytes per server lost during an open).
  void abandon(Display* display) {
    ::close(ConnectionNumber(display));
    std::lock_guard lock(mutex);
    abandoned.push_back(display);
  }

  std::mutex mutex;
  std::map<Display*, X11Connection*> connections;
  std::vector<Display*> abandoned;
};

namespace {

// `XOpenDisplay`, returning null when the server went away during the open.
// Nothing in this frame needs destroying and nothing changes after the jump
// point is set, so returning here through the jump is sound.
Display* openDisplay(const char* name) {
  sigjmp_buf back;
  if (sigsetjmp(back, 0) != 0) {
    X11ErrorRouting::shared().abandon(lostWhileOpening);
    lostWhileOpening = nullptr;
    return nullptr;
  }
  openInProgress = &back;
  Display* display = XOpenDisplay(name);
  openInProgress = nullptr;
  return display;
}

}  // namespace

std::variant<std::unique_ptr<X11Connection>, X11ConnectionError> X11Connection::open(
    const std::string& displayName) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&X11ErrorRouting::onError);
    XSetIOErrorHandler(&X11ErrorRouting::onIOError);
  });
  Display* display = openDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return X11ConnectionError::noServer;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(_XDisplay* display) : display_(display) {
  X11ErrorRouting::shared().add(this);
  XSetIOErrorExitHandler(display_, &X11ErrorRouting::onIOErrorExit, this);
}

X11Connection::~X11Connection() {
  X11ErrorRouting::shared().remove(this);
  XCloseDisplay(display_);
}

int X11Connection::fd() const {
  return ConnectionNumber(display_);
}

X11Connection::ErrorTrap::ErrorTrap(X11Connection& connection)
    : connection_(connection), start_(connection.errorCount()) {}

bool X11Connection::ErrorTrap::failed() {
  if (!connection_.lost()) XSync(connection_.display(), False);
  return connection_.errorCount() != start_ || connection_.lost();
}

}  // namespace kiv
