/*
 * Answers whether capture and injection would work by trying or querying the needed extension on a
 * connection of its own. Both checks first pass through `usable`, which is false under Wayland,
 * without a connection, or after it was lost. Only `reconnect`, also run by the constructor, opens
 * the display.
 */
#include "platform/x11/desktop/X11Permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <variant>

#include "platform/x11/X11Connection.h"

namespace kiv {

X11Permissions::X11Permissions(std::string displayName, bool wayland)
    : displayName_(std::move(displayName)), wayland_(wayland) {
  reconnect();
}

// Defined here because the header only forward-declares X11Connection, and unique_ptr needs the
// full type to delete it.
X11Permissions::~X11Permissions() = default;

void X11Permissions::reconnect() {
  connection_.reset();
  if (wayland_) return;
  auto opened = X11Connection::open(displayName_);
  if (auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened)) {
    connection_ = std::move(*connection);
  }
}

bool X11Permissions::usable() const {
  return !wayland_ && connection_ && !connection_->lost();
}

bool X11Permissions::canCapture() {
  if (!usable()) return false;
  Display* display = connection_->display();
  if (!XShmQueryExtension(display)) return false;
  // One small private segment, attached and detached again; removed from the
  // system at once so nothing outlives a crash.
  XShmSegmentInfo info{};
  info.shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (info.shmid < 0) return false;
  void* address = shmat(info.shmid, nullptr, 0);
  // shmat reports failure as -1, not as null.
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    return false;
  }
  info.shmaddr = static_cast<char*>(address);
  info.readOnly = False;
  X11Connection::ErrorTrap trap(*connection_);
  // XShmAttach returning true means only that the request was sent; a refusal, for example by a
  // server on another machine, arrives as an X error.
  const bool attached = XShmAttach(display, &info) && !trap.failed();
  // Marked for removal after the attach was judged; the kernel frees the segment once the last
  // attachment ends.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (attached && !connection_->lost()) {
    XShmDetach(display, &info);
    XSync(display, False);
  }
  shmdt(info.shmaddr);
  return attached && !connection_->lost();
}

// Only asks whether the extension is there; no input is sent.
bool X11Permissions::canInject() {
  if (!usable()) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(connection_->display(), &event, &error, &major, &minor) &&
         !connection_->lost();
}

bool X11Permissions::waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty doesn't count.
  return wayland && *wayland;
}

}  // namespace kiv
