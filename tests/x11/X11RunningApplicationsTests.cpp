#include "platform/x11/windows/X11RunningApplications.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

// Plays the window manager's part on a private server: makes client windows
// with the given names and publishes them in the root window's EWMH lists.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(Display* display) : display_(display) {}

  Window client(const char* instance, const char* wmClass, const char* gtkID = nullptr) {
    Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    if (instance) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wmClass)};
      XSetClassHint(display_, window, &hint);
    }
    if (gtkID) {
      XChangeProperty(display_, window, XInternAtom(display_, "_GTK_APPLICATION_ID", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(gtkID),
                      static_cast<int>(std::strlen(gtkID)));
    }
    return window;
  }

  // The stacking list, bottom first.
  void stack(const std::vector<Window>& bottomFirst) {
    std::vector<unsigned long> list(bottomFirst.begin(), bottomFirst.end());
    XChangeProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    XSync(display_, False);
  }

  void setType(Window window, const char* type) {
    unsigned long atom = XInternAtom(display_, type, False);
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&atom), 1);
  }

  void publish(const std::vector<Window>& clients, Window active) {
    std::vector<unsigned long> list(clients.begin(), clients.end());
    Window root = DefaultRootWindow(display_);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    unsigned long activeWindow = active;
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&activeWindow), 1);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

std::unique_ptr<X11Connection> connect(const std::string& name) {
  auto opened = X11Connection::open(name);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) {
    ADD_FAILURE() << description(*error);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

TEST(X11RunningApplications, ReadsClientListAndActiveWindow) {
  SKIP_WITHOUT_X_SERVER();
  // The root window's lists are shared by every client: a private server keeps
  // other tests (and a real window manager) out of them.
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  auto manager = connect(server.name());
  auto reader = connect(server.name());
  ASSERT_TRUE(manager && reader);

  // Before any window manager has published its lists, nothing is running.
  auto none = readRunningApplications(*reader);
  EXPECT_TRUE(none.running.empty());
  EXPECT_FALSE(none.frontmost);

  FakeWindowManager wm(manager->display());
  Window files = wm.client("org.gnome.Nautilus", "Org.gnome.Nautilus", "org.gnome.Nautilus");
  Window browser = wm.client("Navigator", "Firefox-esr");
  Window browser2 = wm.client("Navigator", "Firefox-esr");  // second window, same application
  Window nameless = wm.client(nullptr, nullptr);
  Window gone = wm.client("gone", "Gone");
  XDestroyWindow(manager->display(), gone);  // listed, but vanished before the read
  wm.publish({files, browser, nameless, gone, browser2}, browser2);

  auto apps = readRunningApplications(*reader);
  std::vector<RunningApplication> expected = {
      {"org.gnome.Nautilus", "Org.gnome.Nautilus", "org.gnome.Nautilus"},
      {"", "Firefox-esr", "Navigator"},
  };
  EXPECT_EQ(apps.running, expected);
  ASSERT_TRUE(apps.frontmost);
  EXPECT_EQ(*apps.frontmost, expected[1]);
  EXPECT_FALSE(reader->lost());
}

// The windows one can switch to, topmost first: the stacking list read from
// the top, or without it the client list newest first; the desktop and docks
// are left out.
TEST(X11RunningApplications, ApplicationWindowsTopmostFirstWithoutDesktopAndDocks) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  auto manager = connect(server.name());
  auto reader = connect(server.name());
  ASSERT_TRUE(manager && reader);
  EXPECT_TRUE(readApplicationWindows(*reader).empty());

  FakeWindowManager wm(manager->display());
  Window editor = wm.client("editor", "Editor");
  Window viewer = wm.client("viewer", "Viewer");
  Window panel = wm.client("panel", "Panel");
  Window desktop = wm.client("desktop", "Desktop");
  wm.setType(panel, "_NET_WM_WINDOW_TYPE_DOCK");
  wm.setType(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP");
  wm.setType(viewer, "_NET_WM_WINDOW_TYPE_NORMAL");
  wm.publish({editor, viewer, panel, desktop}, editor);
  auto windows = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& w : readApplicationWindows(*reader)) ids.push_back(w.window);
    return ids;
  };
  EXPECT_EQ(windows(), (std::vector<std::uint64_t>{viewer, editor}))
      << "newest first from the client list";
  wm.stack({desktop, viewer, editor, panel});
  EXPECT_EQ(windows(), (std::vector<std::uint64_t>{editor, viewer})) << "topmost first";
  ASSERT_FALSE(readApplicationWindows(*reader).empty());
  EXPECT_EQ(readApplicationWindows(*reader).front().application,
            (RunningApplication{"", "Editor", "editor"}));
}

}  // namespace
}  // namespace kiv
