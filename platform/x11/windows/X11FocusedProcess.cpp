/*
 * Finds the process id behind the window that has the input focus, over an X connection of its own
 * that stays open between calls. Each call asks for the focus, then climbs from that window
 * towards the root until one carries a usable _NET_WM_PID. Without one the answer is none.
 */
#include "platform/x11/windows/X11FocusedProcess.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <variant>

#include "platform/x11/X11Connection.h"

namespace kiv {

namespace {

// Bounds the round trips of one call: each window climbed past costs two, its property and its
// parent.
constexpr int kMaxAncestors = 16;

struct XFreeDeleter {
  void operator()(void* memory) const {
    if (memory) XFree(memory);
  }
};

class FocusedProcess {
 public:
  explicit FocusedProcess(std::string displayName) : displayName_(std::move(displayName)) {}

  std::optional<int> operator()() {
    // Opened by the first call and again after a loss; the atom is fetched anew with it, since
    // atoms belong to one server run. A failed opening is tried again by the next call.
    if (!connection_ || connection_->lost()) {
      auto opened = X11Connection::open(displayName_);
      if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return std::nullopt;
      connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
      pidAtom_ = XInternAtom(connection_->display(), "_NET_WM_PID", False);
    }
    Display* display = connection_->display();
    X11Connection::ErrorTrap trap(*connection_);
    Window window = None;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    const Window root = DefaultRootWindow(display);
    // None and PointerRoot are focus states, not windows to query.
    for (int i = 0; i < kMaxAncestors && window != None && window != PointerRoot && window != root;
         ++i) {
      if (auto pid = pidOf(display, window)) return trap.failed() ? std::nullopt : pid;
      Window parentRoot = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, window, &parentRoot, &parent, &children, &count)) break;
      std::unique_ptr<Window, XFreeDeleter> owned(children);
      window = parent;
    }
    trap.failed();  // a window gone meanwhile is no answer
    return std::nullopt;
  }

 private:
  std::optional<int> pidOf(Display* display, Window window) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    // Xlib hands format 32 items over as unsigned long, whatever its width.
    if (type != XA_CARDINAL || format != 32 || items != 1 || !data) return std::nullopt;
    const unsigned long pid = *reinterpret_cast<unsigned long*>(data);
    if (pid == 0 || pid > 0x7FFFFFFF) return std::nullopt;
    return static_cast<int>(pid);
  }

  std::string displayName_;
  std::unique_ptr<X11Connection> connection_;
  Atom pidAtom_ = None;
};

}  // namespace

std::function<std::optional<int>()> makeX11FocusedProcess(std::string displayName) {
  auto process = std::make_shared<FocusedProcess>(std::move(displayName));
  // The class is move-only but std::function needs a copyable target; copies share one connection.
  return [process] { return (*process)(); };
}

}  // namespace kiv
