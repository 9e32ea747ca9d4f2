#pragma once

// A desktop of a test's own: a private Xvfb with openbox managing it, and a
// client connection that maps named windows (WM_CLASS), activates them as a
// pager would and reads which one is active. Waits are polls with generous
// deadlines: the window manager acts on its own time. Free of GoogleTest; one
// thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateXvfb.h"

// Xlib's macros clash with GoogleTest: whoever includes this includes it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "tests/support/Openbox.h"
#include "tests/support/PagerRequests.h"

namespace kiv::test {

// Polls `predicate` every 10 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& predicate, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

class PrivateOpenbox {
 public:
  PrivateOpenbox() {
    if (!server_.started()) return;
    display_ = XOpenDisplay(server_.name().c_str());
    if (!display_) return;
    openbox_ = std::make_unique<Openbox>(server_.name());
    started_ = openbox_->waitUntilManaging(display_);
  }
  ~PrivateOpenbox() {
    openbox_.reset();
    if (display_) XCloseDisplay(display_);
  }
  PrivateOpenbox(const PrivateOpenbox&) = delete;
  PrivateOpenbox& operator=(const PrivateOpenbox&) = delete;

  // The server runs and openbox manages its windows.
  bool started() const { return started_; }
  std::string name() const { return server_.name(); }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  std::vector<unsigned long> rootWindows(const char* property) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display_, root(), atom(property), 0, 4096, False, XA_WINDOW, &type,
                           &format, &count, &left, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
  }
  bool managed(Window window) const {
    for (auto w : rootWindows("_NET_CLIENT_LIST")) {
      if (w == window) return true;
    }
    return false;
  }
  Window activeWindow() const {
    auto active = rootWindows("_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : active.front();
  }

  // Maps a window with this WM_CLASS and waits until openbox manages it and
  // has made it the active window; 0 when it did not.
  Window addWindow(const char* instance, const char* wmClass) {
    Window window = XCreateSimpleWindow(display_, root(), 50, 60, 300, 200, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wmClass)};
    XSetClassHint(display_, window, &hint);
    XWMHints* hints = XAllocWMHints();
    hints->flags = InputHint;
    hints->input = True;
    XSetWMHints(display_, window, hints);
    XFree(hints);
    XMapWindow(display_, window);
    XSync(display_, False);
    if (!eventually([&] { return managed(window); })) return 0;
    activate(window);
    if (!eventually([&] { return activeWindow() == window; })) return 0;
    return window;
  }
  // Asks openbox to activate `window`, as a pager would.
  void activate(Window window) { test::requestActivation(display_, window); }

 private:
  PrivateXvfb server_;
  Display* display_ = nullptr;
  std::unique_ptr<Openbox> openbox_;
  bool started_ = false;
};

}  // namespace kiv::test
