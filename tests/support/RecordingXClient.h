#pragma once

// A client of an X server that records what reaches it, as an application would
// see it: one override-redirect window over the whole screen, mapped, raised and
// holding the keyboard focus, whose events are read back by the test or benchmark.
//
// Life: the constructor opens a connection of its own and sets the window up;
// `ok()` tells whether that worked. The window goes with the object. Keyboard
// map changes (MappingNotify, XKB map events) are followed while reading, so
// keysyms are those of the current map. One thread; blocking reads with a limit.
//
// Coordinates are root pixels. Xlib's headers come with this header: include it
// after GoogleTest (Xlib's None, Bool and Status clash with it).

#include <poll.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/x11/X11Connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::test {

// Shift, Control, Caps Lock, Meta, Alt, Super and Hyper.
inline bool isModifierKeysym(std::uint32_t keysym) {
  return keysym >= 0xffe1 && keysym <= 0xffee;
}

// What the window saw of one event.
struct RecordedXEvent {
  int type = 0;
  unsigned keycode = 0;
  std::uint32_t keysym = 0;  // as XLookupString gives it, with the event's modifiers
  unsigned button = 0;
  int x = 0, y = 0;  // root pixels, for buttons and motion
  unsigned state = 0;
};

class RecordingXClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr long kAllInput =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

  // `inputMask`: the input events to record (StructureNotify is always selected).
  explicit RecordingXClient(const std::string& displayName, long inputMask = kAllInput) {
    auto opened = X11Connection::open(displayName);
    if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return;
    connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    Display* d = connection_->display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = inputMask | StructureNotifyMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, DefaultScreen(d)),
                            DisplayHeight(d, DefaultScreen(d)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // Keep the client's keyboard map current as a toolkit does (XKB map events).
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XMapRaised(d, window_);
    XSync(d, False);
    XEvent event;
    waitFor(MapNotify, event);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }
  ~RecordingXClient() {
    if (!connection_) return;
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    XDestroyWindow(connection_->display(), window_);
    XSync(connection_->display(), False);
  }
  RecordingXClient(const RecordingXClient&) = delete;
  RecordingXClient& operator=(const RecordingXClient&) = delete;

  bool ok() const { return connection_ != nullptr; }
  Display* display() const { return connection_->display(); }

  // The next event of `type` (others are dropped); false when none came within `limit`.
  bool waitFor(int type, XEvent& event, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (next(event) && event.type == type) return true;
    }
    return false;
  }

  // Events until `done` holds for one of them (included) or `limit` passes.
  std::vector<RecordedXEvent> read(const std::function<bool(const RecordedXEvent&)>& done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::vector<RecordedXEvent> seen;
    const auto deadline = Clock::now() + limit;
    XEvent event;
    while (Clock::now() < deadline) {
      if (!next(event) || event.type == MappingNotify) continue;
      RecordedXEvent s;
      s.type = event.type;
      if (event.type == KeyPress || event.type == KeyRelease) {
        s.keycode = event.xkey.keycode;
        s.keysym = lookupKeysym(event);
        s.state = event.xkey.state;
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        s.button = event.xbutton.button;
        s.state = event.xbutton.state;
        s.x = event.xbutton.x_root;
        s.y = event.xbutton.y_root;
      } else if (event.type == MotionNotify) {
        s.x = event.xmotion.x_root;
        s.y = event.xmotion.y_root;
      }
      seen.push_back(s);
      if (done(s)) break;
    }
    return seen;
  }

  // Counts key presses of characters (modifiers left out) until `count` arrived
  // or `limit` passed; true when all arrived.
  bool readCharacters(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::size_t seen = 0;
    XEvent event;
    const auto deadline = Clock::now() + limit;
    while (seen < count && waitFor(KeyPress, event,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - Clock::now()))) {
      if (!isModifierKeysym(lookupKeysym(event))) ++seen;
    }
    return seen == count;
  }

  // Opens an input method and context on the window, so `readText` turns key
  // presses into UTF-8 as an application does (C.UTF-8, no input method server).
  bool openInputContext() {
    if (!connection_) return false;
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    im_ = XOpenIM(connection_->display(), nullptr, nullptr, nullptr);
    if (im_) {
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                      window_, XNFocusWindow, window_, nullptr);
    }
    return ic_ != nullptr;
  }

  // Key presses as text (Return as "\n") until `expected` has arrived or `limit`
  // passed, then drains for `settle` more; returns everything read. Needs
  // `openInputContext()`.
  std::string readText(const std::string& expected, std::chrono::milliseconds settle,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    auto quiet = Clock::time_point::max();
    XEvent event;
    while (Clock::now() < std::min(deadline, quiet)) {
      if (next(event) && event.type == KeyPress) {
        char buffer[64];
        KeySym keysym = 0;
        Status status = 0;
        const int length =
            Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
        if (keysym == XK_Return) {
          text += '\n';
        } else if (length > 0 && (status == XLookupChars || status == XLookupBoth)) {
          text.append(buffer, static_cast<std::size_t>(length));
        }
      }
      if (quiet == Clock::time_point::max() && text.size() >= expected.size()) {
        quiet = Clock::now() + settle;
      }
    }
    return text;
  }

 private:
  // One event when there is one (MappingNotify handled, and passed on too);
  // otherwise waits up to 10 ms for the server and returns false.
  bool next(XEvent& event) {
    Display* d = connection_->display();
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 10);
      return false;
    }
    XNextEvent(d, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    return true;
  }

  static std::uint32_t lookupKeysym(XEvent& event) {
    char buffer[16];
    KeySym keysym = 0;
    XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
    return static_cast<std::uint32_t>(keysym);
  }

  std::unique_ptr<X11Connection> connection_;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
};

}  // namespace kiv::test
