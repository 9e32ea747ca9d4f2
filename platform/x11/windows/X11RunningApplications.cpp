/*
 * Reads window properties from the X server, turns them into application names, and sends the
 * window manager a request to activate a window. Both readers take a list of window ids from the
 * root window and pass each id through one bounded property read and one description step. The
 * first merges equal applications, while the second keeps an entry per window, whose id can be
 * given to the activation request. Nothing is kept between calls, so atoms are looked up anew each
 * time. A connection lost during a read yields an empty result rather than a partial one.
 */
#include "platform/x11/windows/X11RunningApplications.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kiv {
namespace {

// Passed as a length in 32-bit units; a window id takes one unit, so it is also a count of
// windows.
constexpr long kMaxWindows = 4096;
constexpr std::size_t kMaxName = 255;

// Xlib allocates property data, so it has to be released with XFree and not with delete.
struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// `items` counts units of `format` bits, not bytes, so `format` must be checked before `data` is
// cast.
struct Property {
  XData data;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
};

// Reads up to `maxLongs` 32-bit units of a property; absent when the window or
// the property is missing, or the read fails.
std::optional<Property> readProperty(Display* display, Window window, Atom property, Atom type,
                                     long maxLongs) {
  // Zero is what `existingAtom` gives for a name the server does not know. Stopping here spares
  // callers a check and the server a request that would raise BadAtom.
  if (property == 0) return std::nullopt;
  Property result;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // A property of a type other than the requested one still reads as Success, but with zero items,
  // so callers see an empty value.
  int status = XGetWindowProperty(display, window, property, 0, maxLongs, False, type, &result.type,
                                  &result.format, &result.items, &remaining, &data);
  // Ownership is taken before the checks, so the early return below frees the data too.
  result.data.reset(data);
  // A property that does not exist also reports Success; its type of 0 tells it apart.
  if (status != Success || !data || result.type == 0) return std::nullopt;
  return result;
}

// The cut comes before the filter, so the result may be shorter than the limit. The cast to
// unsigned matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and be
// erased.
std::string bounded(const char* text, std::size_t length) {
  std::string value(text, std::min(length, kMaxName));
  // Names are identifiers: control characters are never part of one.
  std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return value;
}

std::optional<RunningApplication> describe(Display* display, Window window, Atom utf8,
                                           Atom gtkApplicationID) {
  RunningApplication application;
  if (auto wmClass = readProperty(display, window, XA_WM_CLASS, XA_STRING, 128);
      wmClass && wmClass->format == 8) {
    // "instance\0class\0"
    const char* text = reinterpret_cast<const char*>(wmClass->data.get());
    // For "xterm\0XTerm\0" the length is 12, `first` is 5, the class starts at 6 and `second` is
    // 5. Searches end at `length`, so a missing terminator is harmless; "xterm" alone gives an
    // instance and no class.
    std::size_t length = wmClass->items;
    std::size_t first = std::find(text, text + length, '\0') - text;
    application.wmInstance = bounded(text, first);
    if (first + 1 < length) {
      const char* rest = text + first + 1;
      std::size_t second = std::find(rest, text + length, '\0') - rest;
      application.wmClass = bounded(rest, second);
    }
  }
  // The whole value is taken without looking for a terminator; a trailing zero byte is dropped by
  // `bounded` as a control character.
  if (auto id = readProperty(display, window, gtkApplicationID, utf8, 64); id && id->format == 8) {
    application.applicationID = bounded(reinterpret_cast<const char*>(id->data.get()), id->items);
  }
  // One name is enough to keep a window. A window that vanished fails both reads and ends here as
  // well.
  if (application.applicationID.empty() && application.wmClass.empty() &&
      application.wmInstance.empty()) {
    return std::nullopt;
  }
  return application;
}

// True means look up without creating: an unknown name gives 0, which `readProperty` treats as an
// absent property.
Atom existingAtom(Display* display, const char* name) {
  return XInternAtom(display, name, True);
}

}  // namespace

X11RunningApplications readRunningApplications(X11Connection& connection) {
  X11RunningApplications result;
  Display* display = connection.display();
  if (!display || connection.lost()) return result;
  Window root = DefaultRootWindow(display);
  Atom clientList = existingAtom(display, "_NET_CLIENT_LIST");
  Atom activeWindow = existingAtom(display, "_NET_ACTIVE_WINDOW");
  // Created if missing, unlike the others, because it serves as a requested type: 0 there means
  // any type and would switch the type check off.
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom gtkApplicationID = existingAtom(display, "_GTK_APPLICATION_ID");

  if (auto list = readProperty(display, root, clientList, XA_WINDOW, kMaxWindows);
      list && list->format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* windows = reinterpret_cast<const unsigned long*>(list->data.get());
    for (unsigned long i = 0; i < list->items; ++i) {
      auto application = describe(display, windows[i], utf8, gtkApplicationID);
      // Windows of applications A, B, A give A, B: a later equal description is dropped, which
      // keeps the order of first appearance.
      if (application && std::find(result.running.begin(), result.running.end(), *application) ==
                             result.running.end()) {
        result.running.push_back(std::move(*application));
      }
    }
  }
  if (auto active = readProperty(display, root, activeWindow, XA_WINDOW, 1);
      active && active->format == 32 && active->items == 1) {
    Window window = *reinterpret_cast<const unsigned long*>(active->data.get());
    // Zero means that no window is active. The description is read afresh, not looked up in
    // `running`, so the two do not depend on each other.
    if (window != 0) result.frontmost = describe(display, window, utf8, gtkApplicationID);
  }
  // Windows that vanished meanwhile raised BadWindow (counted on the connection,
  // never fatal); they were skipped above.
  if (connection.lost()) return {};
  return result;
}

std::vector<X11ApplicationWindow> readApplicationWindows(X11Connection& connection) {
  std::vector<X11ApplicationWindow> result;
  Display* display = connection.display();
  if (!display || connection.lost()) return result;
  Window root = DefaultRootWindow(display);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom gtkApplicationID = existingAtom(display, "_GTK_APPLICATION_ID");
  Atom windowType = existingAtom(display, "_NET_WM_WINDOW_TYPE");
  Atom desktopType = existingAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
  Atom dockType = existingAtom(display, "_NET_WM_WINDOW_TYPE_DOCK");

  // Both lists hold the windows oldest or lowest first.
  auto list = readProperty(display, root, existingAtom(display, "_NET_CLIENT_LIST_STACKING"),
                           XA_WINDOW, kMaxWindows);
  if (!list || list->format != 32) {
    list = readProperty(display, root, existingAtom(display, "_NET_CLIENT_LIST"), XA_WINDOW,
                        kMaxWindows);
  }
  if (!list || list->format != 32) return result;
  const auto* windows = reinterpret_cast<const unsigned long*>(list->data.get());
  // The index is unsigned, so it is tested before it is decremented: three items are visited as 2,
  // 1, 0, and an empty list not at all.
  for (unsigned long i = list->items; i-- > 0;) {
    const Window window = windows[i];
    // A window without a readable type is kept; one desktop or dock entry among its types is
    // enough to leave it out.
    if (auto types = readProperty(display, window, windowType, XA_ATOM, 16);
        types && types->format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(types->data.get());
      // Either type atom is 0 when its name is unknown to the server, so a zero entry must not
      // count as a match.
      if (std::any_of(atoms, atoms + types->items, [&](unsigned long t) {
            return t != 0 && (t == desktopType || t == dockType);
          })) {
        continue;
      }
    }
    if (auto application = describe(display, window, utf8, gtkApplicationID)) {
      result.push_back({window, std::move(*application)});
    }
  }
  if (connection.lost()) return {};
  return result;
}

bool requestActiveWindow(X11Connection& connection, std::uint64_t window) {
  Display* display = connection.display();
  if (!display || connection.lost() || window == 0) return false;
  Atom activeWindow = existingAtom(display, "_NET_ACTIVE_WINDOW");
  if (activeWindow == 0) return false;  // no EWMH window manager ever ran here
  Window root = DefaultRootWindow(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  // The event names the client to activate here, although it is sent to the root window, where the
  // window manager listens.
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = activeWindow;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the user's own choice
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;  // no window of ours is active
  // Set before the send, so that an error the request raises falls within the trap.
  X11Connection::ErrorTrap trap(connection);
  const Status sent =
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  return sent != 0 && !trap.failed();
}

}  // namespace kiv
