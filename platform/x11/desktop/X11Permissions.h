#pragma once

// What the X server lets this program do, read without a prompt. X11 has no
// permissions of its own: every client of the display may capture it and
// inject input. So these are checks, not grants: capture works when the
// display opens and an MIT-SHM segment attaches; injection works when the
// XTest extension is present. Under Wayland both read false (X11 clients of
// Xwayland see only their own windows).
//
// Life: `open` tries the display once; a connection that is lost afterwards
// reads false until `reconnect`. Thread: the loop thread.

#include <memory>
#include <string>

namespace kiv {

class X11Connection;

class X11Permissions {
 public:
  // `wayland`: the session is a Wayland session; both checks then read false.
  X11Permissions(std::string displayName, bool wayland);
  ~X11Permissions();
  X11Permissions(const X11Permissions&) = delete;
  X11Permissions& operator=(const X11Permissions&) = delete;

  bool canCapture();
  bool canInject();
  // Drops the connection and opens the display again.
  void reconnect();

  // True when the environment names a Wayland session (XDG_SESSION_TYPE
  // "wayland", or WAYLAND_DISPLAY set).
  static bool waylandSession();

 private:
  bool usable() const;

  std::string displayName_;
  bool wayland_;
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace kiv
