#pragma once

// The keyboard focus on a live desktop, moved the way a pager asks openbox to
// move it (_NET_ACTIVE_WINDOW), for pivra_live_phone. One X connection of its
// own, used from one thread at a time; Xlib stays inside LiveFocus.cpp (its
// macros would clash with the phone's message names).

#include <memory>
#include <string>

namespace kiv {

class LiveFocus {
 public:
  // Connects to `display`; `ready()` tells whether it could.
  explicit LiveFocus(const std::string& display);
  ~LiveFocus();
  LiveFocus(const LiveFocus&) = delete;
  LiveFocus& operator=(const LiveFocus&) = delete;

  bool ready() const;
  // Activates the program's window (class "pivra-companion") and counts the
  // key presses it receives from now on; true once the X server reports the
  // focus on it (`guardSeconds` only guards against a hang).
  bool toProgram(double guardSeconds);
  // Activates the window that was active before `toProgram`; true once the
  // focus has left the program's window.
  bool back(double guardSeconds);
  // Key presses delivered to the program's window since `toProgram`.
  int programKeyPresses();
  // Why the last move failed, in a few words.
  std::string failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv
