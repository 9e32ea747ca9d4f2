#pragma once

// The input-event port over XTest: pointer motion, buttons, wheel clicks and keys
// faked on the X server, buffered and sent at each `flush`. Round trips: a
// reading operation that asks the server (pointerLocation when the position it
// keeps from its own moves may be stale, outsideModifiers, a key going down that
// is held), and one sync before each chunk of text, each key given by its
// symbol and each restore of spares, so that a keymap someone else loaded
// before is taken in first; while the answer to the ping of a stamped batch
// waits for the focused application's user time, one read of that time for
// each batch of notices that brings the answer or changes of that time (however
// many changes it holds). Someone else's keymap change is read on
// a thread of its own (X11KeymapReader); what needs the keymap waits for it in
// order, and pointer moves still go at once. The layout group and the locks
// come from XKB's state notices, and the backend's own keymap changes are
// followed in its copy.
//
// Life: `create` opens its own X connection and checks for XTest, or returns an
// error. Destroying the backend releases every key and button still held through
// it and restores every borrowed spare key; the ports it handed out then answer
// false (and nothing) instead of touching freed state.
//
// Modifiers: X has one modifier state, so the modifiers an event's flags name are
// pressed just before it and released just after, except those already down
// (held through this port, or found down by the last `outsideModifiers`).
// Command is Super, Option is Alt, Control and Shift are themselves; Fn, numeric
// pad and Caps Lock bits are never pressed.
//
// Held keys: the server's own repeat is turned off on the core keyboard for
// each key held through the port (per-key repeat), put back when it goes up
// and at teardown, and turned off again when a keymap or repeat setting
// changes (the connection is watched on the loop for those notices). Bound
// spares and repeat bits are noted in the keyboard record on the root window
// (X11KeyboardRecord); `create` first puts back a record whose writer is gone.
//
// Spare keys: a symbol the layout lacks is typed on a spare keycode bound to it
// (SpareKeycodePool). An application translates a key with the keymap it holds
// when it reads the event, which may be long after the event went out: a spare
// is rebound to another symbol only once the application with the keyboard
// focus has read the events already sent on it. After each batch of keys on
// spares, a _NET_WM_PING goes to the focused top-level window; its answer comes
// only after the application has read every earlier event. A toolkit that
// runs its event loop with user input held back (Qt while a key handler works)
// answers before it reads the keys held back. So the batch's last press is
// stamped (a property change of the backend's own window just before it gives
// the server time; the press is delayed by a millisecond so that it alone is
// past that time), and the answer counts once the application's
// _NET_WM_USER_TIME (which becomes the time of each key press it reads) is
// past the stamp; one that keeps no user time counts as past it. An application that
// does not take part in the ping (plain Xlib programs such as xterm) gets a
// hold of `holdoff` seconds instead; one that leaves the ping unanswered for
// `answerPatience` seconds has the rest of the text dropped. A spare is
// restored to carry nothing only after `restoreHold` seconds and the answer,
// never while a text is still going out; the restore runs on a loop timer, and
// at teardown.
// When a text needs more spares than are free, what it can is typed at once and
// the rest goes on from a loop timer as spares come free (keys of the layout
// are never lent: other programs listen to them); anything posted meanwhile
// waits behind it, so events
// keep their order, except pointer moves, which go at once. Nothing waits on
// the loop. Without a loop, the rest is typed at the next `flush`.
//
// Thread: the loop thread (the connection is used on that thread only).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/input/InputEventPort.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/keyboard/LentKeycodes.h"

namespace kiv {

enum class XTestEventPortError {
  noServer,  // no X server at the display name
  noXTest,   // the server lacks the XTEST extension
};
std::string description(XTestEventPortError error);

class XTestEventPort {
 public:
  struct Options {
    std::string displayName;  // empty: DISPLAY
    // Seconds before a spare may carry another symbol, for an application that
    // does not answer pings.
    double holdoff = 0.3;
    double restoreHold = 30.0;  // seconds before an idle spare is restored
    MainLoop* loop = nullptr;   // for typing on and restoring; must outlive the backend
    // Told of each spare before it is bound, and of the XKB event number; may be null.
    std::shared_ptr<LentKeycodes> lentKeycodes = nullptr;
    // Seconds an application that answers pings may take to read its keys
    // before the text stops.
    double answerPatience = 15.0;
  };

  static std::variant<std::unique_ptr<XTestEventPort>, XTestEventPortError> create(Options options);
  ~XTestEventPort();
  XTestEventPort(const XTestEventPort&) = delete;
  XTestEventPort& operator=(const XTestEventPort&) = delete;

  // The port; its operations hold this backend weakly.
  InputEventPort port() const;
  // Spare keys now bound to a symbol.
  std::size_t borrowedKeys() const;
  // How many times the whole keymap has been read: once at the start, then once
  // for each change someone else made (never for the backend's own).
  int keymapReads() const;
  // How many times the pointer's position has been asked of the server: a
  // stream of relative moves asks once (the position is kept from the
  // backend's own moves until something else moves the pointer).
  int pointerReads() const;
  // Whether keys of a text may still be unread by the application they went
  // to (its answer to the ping after them has not come, or, for one that
  // answers none, the hold is not over).
  bool keysUnread() const;
  // Restores the spares whose restore hold is over (the timer does this by itself).
  void restoreIdleKeys();

  struct Impl;

 private:
  explicit XTestEventPort(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv
