#pragma once

// The accessibility port over AT-SPI: the focused element of the desktop, read
// through the accessibility bus that at-spi-bus-launcher runs beside the user's
// D-Bus session.
//
// How the focus is found: among the applications registered on the bus (the
// one whose process has the focused X window first, when `focusedProcess` says
// which), the window in the active state is searched for the element in the
// focused state (with the window's Collection interface when it has one, else
// by a bounded walk of the tree). An application that did not answer is asked
// after the others for a while, so one that hangs costs one read, not every one. Its role, text,
// caret and selection and its application's toolkit are read; AT-SPI's character offsets are turned
// into UTF-16 units. This process's own windows (on the bus whenever desktop accessibility is on)
// are skipped without a call into them: they are never the field dictation types into, and this
// process cannot answer itself while it waits.
//
// Threads: the connection lives on a thread of its own, which opens it and then
// answers the reads in order, posting each answer to the loop; the loop never
// waits for the bus. Opening may take the library's own time-out when the bus is
// wedged; reads asked meanwhile, and every read once opening failed, answer
// `unavailable`.
//
//   loop:    focusedElement(query, done) ---------------------> done(reading)
//   worker:  open ... [read: calls, each bounded by what is left] --post--^
//
// Bounds: each call on the bus may take `callSeconds` (the messaging time-out:
// an application that has not answered by then is taken as not answering), and
// a whole read, which makes dozens of calls, gives up once `readSeconds` of wall
// time have passed (each call may take only what is left of that) and answers
// `unreadable`; a query's patience adds re-reads (see FocusQuery). On a busy
// desktop single calls take up to about half a second, so the read's bound is a
// few of them. The library's cache is cleared before each read, so a read never
// answers from a state that changed meanwhile.
//
// A query that names the process of the caller's window (FocusQuery's
// `windowProcess`) is answered `elsewhere` when `focusedProcess` names another
// one, before any application is asked.
//
// Life: the port holds the one AT-SPI connection of the process; it is opened
// by `makeAtspiAccessibility` and closed when the last copy of the port is gone
// (which waits for a read in progress, at most about its bound; a thread still
// opening a wedged bus is left to end by itself). Only one may exist at a time
// (the library keeps one connection per process). Answers are dropped once the
// loop is gone.

#include <functional>
#include <optional>
#include <string>

#include "platform/a11y/AccessibilityPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

// How long one whole read of the focus may take (seconds of wall time).
inline constexpr double atspiReadPatience = 3.0;

// `onUnavailable` runs on the loop thread, once, with the reason when the
// accessibility bus cannot be reached. `focusedProcess`, when given, names the
// process whose window has the keyboard focus (none when unknown); it is called
// on the port's own thread only, once per reading. `callSeconds` bounds each call
// on the bus, `readSeconds` each whole read.
AccessibilityPort makeAtspiAccessibility(LoopPoster poster,
                                         std::function<void(std::string)> onUnavailable = {},
                                         double callSeconds = 0.3,
                                         std::function<std::optional<int>()> focusedProcess = {},
                                         double readSeconds = atspiReadPatience);

// The port to use where there is no accessibility bus: every read is unavailable.
AccessibilityPort makeUnavailableAccessibility(LoopPoster poster);

}  // namespace kiv
