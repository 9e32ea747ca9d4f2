#pragma once

// The accessibility port: which element of the desktop has the keyboard focus,
// and what a text field shows. One port, filled by the AT-SPI backend
// (AtspiAccessibility) or by the simulation (SimulatedAccessibility).
//
// Text offsets in this port are UTF-16 code units, whatever the backend counts in
// (AT-SPI counts characters, that is Unicode scalars; the backend converts).
//
// Thread: reads are asked for on the loop thread and answered on it, later (never
// inside the call). A backend reads off the loop thread and gives up on an
// application that does not answer within its bound, reporting the read as
// unreadable, so no application, hung or busy, ever holds the loop.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kiv {

// An element, the same from one read to the next: its application's bus name and
// its object path on that bus.
struct AccessibleElementID {
  std::string busName;
  std::string path;
  bool operator==(const AccessibleElementID&) const = default;
};

// A range of a text in UTF-16 units; the caret is a range of length 0.
struct TextRangeUtf16 {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const TextRangeUtf16&) const = default;
};

struct FocusedElementInfo {
  AccessibleElementID id;
  // The AT-SPI role name: "text", "entry", "combo box", "password text", ...
  std::string role;
  // A password field: nothing may be typed into it.
  bool isSecure = false;
  // The element's whole text, when it has text and it is at most
  // `maxTextUnits` UTF-16 units long.
  std::optional<std::string> text;
  // The selection, or the caret as an empty range, within `text`; present only
  // with `text`.
  std::optional<TextRangeUtf16> selection;
  // The toolkit its application names on the bus ("GTK", "Qt", ...); empty when
  // it gives none. Toolkits differ in what one BackSpace deletes.
  std::string toolkit;
  bool operator==(const FocusedElementInfo&) const = default;
};

struct FocusReading {
  // focused: `element` is there. nothing: no element has the keyboard focus.
  // unavailable: there is no accessibility bus (the caller reports that it cannot
  // see the desktop; nothing should be typed blind). unreadable: the bus is there
  // but the read failed or timed out: nothing is known of the focus (the caller
  // may wait for a reading that succeeds, never take this one as "nothing").
  // elsewhere: the focused window belongs to another process than the query's
  // `windowProcess`; no application was asked.
  enum class Outcome { focused, nothing, unavailable, unreadable, elsewhere };
  Outcome outcome = Outcome::nothing;
  std::optional<FocusedElementInfo> element;  // present exactly when focused
  // The process whose window had the keyboard focus when the read began, as the
  // window system names it (not a bus name's process: a sandboxed application
  // counts its processes its own way); none when the backend cannot tell.
  std::optional<int> windowProcess;
};

// What a read waits for: while `settled` refuses a reading, the element is read
// again (every few milliseconds) until it accepts one or `patienceSeconds` have
// passed; the answer is the last reading, or the last one that did not fail
// when the last one failed. `settled` runs on the backend's own
// thread: it must only look at the reading and what it captured by value.
// Without `settled` the first reading is the answer.
struct FocusQuery {
  std::function<bool(const FocusReading&)> settled;
  double patienceSeconds = 0;
  // The process whose window had the focus when the caller last found its
  // field: a reading that finds the focused window in another process answers
  // `elsewhere` before any application is asked (a hung one costs it nothing).
  // None: no such check.
  std::optional<int> windowProcess;
};

struct AccessibilityPort {
  static constexpr std::size_t maxTextUnits = 0x100000;

  // Reads the element that has the keyboard focus now. `done` runs once, later,
  // on the loop thread; never when the loop is gone. Reads are answered in the
  // order they were asked for.
  std::function<void(FocusQuery query, std::function<void(FocusReading)> done)> focusedElement;
  // Whether one of this program's own windows has the keyboard focus now: the
  // program knows that without asking the bus (its own windows are never read).
  // Loop thread. Filled by the program's shell, whatever the backend; empty:
  // never.
  std::function<bool()> ownWindowFocused;
};

}  // namespace kiv
