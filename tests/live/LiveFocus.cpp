/*
 * Moves the X input focus to the program's window and back, counting the key presses delivered
 * there meanwhile. `toProgram` finds the window, remembers the client that held the focus and
 * starts listening for keys; `back` relies on what it stored, so it has to come second. Both wait
 * by polling the server, and each poll also drains the event queue into the shared counter.
 */
#include "LiveFocus.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/PagerRequests.h"

namespace kiv {

struct LiveFocus::State {
  Display* x = nullptr;
  Window program = 0;
  Window previous = 0;
  int keyPresses = 0;
  // Written only when a move fails; a later success leaves the old text, so it means something
  // only after a false result.
  std::string failure;

  Atom atom(const char* name) { return XInternAtom(x, name, False); }

  // The root's WINDOW property `name`: its first `limit` values.
  std::vector<Window> windows(const char* name, long limit) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(x, DefaultRootWindow(x), atom(name), 0, limit, False, XA_WINDOW, &type,
                           &format, &count, &left, &data) == Success &&
        data && format == 32) {
      // Xlib returns format 32 items as C longs, even where a long has 64 bits, so reading them as
      // 32-bit integers would split each value.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }

  Window findProgram() {
    for (const Window w : windows("_NET_CLIENT_LIST", 1024)) {
      XClassHint hint{};
      if (!XGetClassHint(x, w, &hint)) continue;
      // Compared before the frees below, because the hint's strings belong to the caller and are
      // gone afterwards.
      const bool ours = hint.res_name && std::string(hint.res_name) == "pivra-companion";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (ours) return w;
    }
    return 0;
  }

  // The managed window that holds `window` (or is it); 0 when none does.
  Window clientOf(Window window) {
    const std::vector<Window> clients = windows("_NET_CLIENT_LIST", 1024);
    // The focus may sit on a child deep inside a client, so this climbs parent by parent until a
    // listed window matches or the root is reached.
    while (window && window != DefaultRootWindow(x)) {
      for (const Window c : clients)
        if (c == window) return c;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(x, window, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      window = parent;
    }
    return 0;
  }

  // Asks openbox to activate `window` as a pager does, and gives it the focus
  // as openbox would after a click (openbox may take the first for a window it
  // already counts as active while another client took the focus itself).
  void activate(Window window) {
    test::requestActivation(x, window);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    XFlush(x);
  }

  Window focus() {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(x, &focused, &revert);
    return focused;
  }

  void read() {
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == KeyPress && event.xkey.window == program) ++keyPresses;
    }
  }

  template <typename Predicate>
  bool waitFor(Predicate done, double guardSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSeconds);
    // The condition is tested before the deadline, so it is checked at least once even with a
    // guard of 0.
    while (!done()) {
      read();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    read();
    return true;
  }
};

LiveFocus::LiveFocus(const std::string& display) : state_(std::make_unique<State>()) {
  state_->x = XOpenDisplay(display.c_str());
}

LiveFocus::~LiveFocus() {
  if (state_->x) XCloseDisplay(state_->x);
}

bool LiveFocus::ready() const {
  return state_->x != nullptr;
}

bool LiveFocus::toProgram(double guardSeconds) {
  State& s = *state_;
  if (!s.x) {
    s.failure = "no X connection";
    return false;
  }
  s.program = s.findProgram();
  if (!s.program) {
    s.failure = "the program's window is not among the managed windows";
    return false;
  }
  s.previous = s.clientOf(s.focus());
  s.keyPresses = 0;
  // Selected before the activation, so that keys arriving as soon as the focus lands are counted.
  XSelectInput(s.x, s.program, KeyPressMask);
  s.activate(s.program);
  if (s.waitFor([&] { return s.focus() == s.program; }, guardSeconds)) return true;
  s.failure = "the focus did not reach the program's window";
  return false;
}

bool LiveFocus::back(double guardSeconds) {
  State& s = *state_;
  if (!s.x || !s.previous) {
    s.failure = "no window had the focus before";
    return false;
  }
  s.activate(s.previous);
  // Any focus other than the program's window ends the wait, not just `previous`.
  const bool left = s.waitFor([&] { return s.focus() != s.program; }, guardSeconds);
  XSelectInput(s.x, s.program, NoEventMask);
  // The round trip brings in key presses the server sent before the deselection; they stay queued
  // for `programKeyPresses`.
  XSync(s.x, False);
  if (!left) s.failure = "the focus did not leave the program's window";
  return left;
}

std::string LiveFocus::failure() const {
  return state_->failure;
}

int LiveFocus::programKeyPresses() {
  if (state_->x) state_->read();
  return state_->keyPresses;
}

}  // namespace kiv
