#pragma once

// One connection to an X server, owned from the moment it is opened.
//
// Life: `open` either returns a working connection or an error; the connection
// closes when the object is destroyed. A connection whose server went away
// (killed, crashed, network gone) is marked `lost()` instead of ending the
// process, as plain Xlib would: every later request on it does nothing, and its
// owner is expected to report the loss and drop it. A server that goes away
// while `open` is still talking to it is a failed open, on any thread.
//
// Threads: Xlib state is not shared across threads here. Each thread that talks
// to the server (the main loop, a capture thread) opens its own connection and
// uses it only on that thread. `open` itself may be called on any thread.
//
// Signals: Xlib writes to the server's socket with plain writev, so a write to
// a server that went away raises SIGPIPE. The process ignores it (the
// program's `main` does, once, and so does each test program): the write then
// fails with EPIPE and the connection is marked lost. This facility changes no
// signal setting itself.
//
// Errors: X reports request errors asynchronously. They never end the process;
// they are counted on the connection they belong to, and an `ErrorTrap` tells
// whether any arrived between its creation and `failed()` (which syncs with the
// server first).
//
// Xlib's headers stay out of this header: `display()` returns Xlib's `Display*`
// under its real struct name.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

struct _XDisplay;

namespace kiv {

enum class X11ConnectionError {
  noServer,  // no X server answered at the display name (DISPLAY unset, server down,
             // or gone during the open)
};
std::string description(X11ConnectionError error);

class X11Connection {
 public:
  // `displayName` empty: the DISPLAY environment variable.
  static std::variant<std::unique_ptr<X11Connection>, X11ConnectionError> open(
      const std::string& displayName = {});

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  // The socket, for a loop watch (readable when events arrive).
  int fd() const;
  // True once the server connection broke; requests are then no-ops.
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // The error code of the last request error (0 if none yet) and how many arrived.
  std::uint8_t lastErrorCode() const { return lastErrorCode_.load(std::memory_order_relaxed); }
  std::uint64_t errorCount() const { return errorCount_.load(std::memory_order_relaxed); }

  // Notes the error count now; `failed()` syncs with the server and tells whether
  // any request error (or the loss of the server) came in since.
  class ErrorTrap {
   public:
    explicit ErrorTrap(X11Connection& connection);
    bool failed();
    std::uint8_t errorCode() const { return connection_.lastErrorCode(); }

   private:
    X11Connection& connection_;
    std::uint64_t start_;
  };

 private:
  explicit X11Connection(_XDisplay* display);
  friend struct X11ErrorRouting;

  _XDisplay* display_;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint8_t> lastErrorCode_{0};
  std::atomic<std::uint64_t> errorCount_{0};
};

}  // namespace kiv
