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

}  // namespace kiv
