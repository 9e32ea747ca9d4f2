#pragma once

// What a pager or a taskbar asks of the window manager (as `wmctrl` does).
// Each is synced: the request has reached the server.

#include <X11/Xlib.h>

namespace kiv::test {

// Adds or removes one or two _NET_WM_STATE states of `window`
// ("_NET_WM_STATE_FULLSCREEN", or the two maximised states together).
inline void requestWindowState(Display* display, Window window, bool on, const char* state,
                               const char* secondState = nullptr) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;
  event.xclient.data.l[1] = long(XInternAtom(display, state, False));
  if (secondState) event.xclient.data.l[2] = long(XInternAtom(display, secondState, False));
  event.xclient.data.l[3] = 2;  // a pager's request
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
}

// Asks for `window` to be made the active one.
inline void requestActivation(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // a pager's request
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
}

}  // namespace kiv::test
