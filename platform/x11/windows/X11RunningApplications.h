#pragma once

// The running and frontmost applications as the window manager publishes them
// (EWMH): the managed windows of _NET_CLIENT_LIST on the root window, oldest
// first, and the window of _NET_ACTIVE_WINDOW. Each window is described by its
// WM_CLASS (instance and class) and its _GTK_APPLICATION_ID; the application
// catalog matches these to desktop entries. Several windows of one application
// give one entry, at the place of its first window.
//
// Without an EWMH window manager (no _NET_CLIENT_LIST) nothing is running as far
// as this reader knows, and there is no frontmost application. Windows that
// vanish while they are read, or carry no name at all, are skipped. Property
// reads are bounded: at most 4,096 windows, names of at most 255 bytes.
//
// Thread: the thread that owns the connection (the loop thread).

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/RunningApplication.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

struct X11RunningApplications {
  std::vector<RunningApplication> running;      // in _NET_CLIENT_LIST order, each once
  std::optional<RunningApplication> frontmost;  // the active window's application
};

X11RunningApplications readRunningApplications(X11Connection& connection);

// One managed window that can be brought to the front, and its application.
struct X11ApplicationWindow {
  std::uint64_t window = 0;
  RunningApplication application;
};

// The managed windows, topmost first (_NET_CLIENT_LIST_STACKING read from the
// top; without it, _NET_CLIENT_LIST newest first), with the same bounds and
// names as readRunningApplications. Desktop and dock windows are left out: they
// are parts of the desktop, not windows the user switches to.
std::vector<X11ApplicationWindow> readApplicationWindows(X11Connection& connection);

// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a pager
// or task bar would: it switches to the window's desktop, restores it when
// minimised, raises and focuses it). False when the request could not be sent
// (no window manager that supports it, or the connection is lost). Whether the
// window manager follows is not waited for.
bool requestActiveWindow(X11Connection& connection, std::uint64_t window);

}  // namespace kiv
