#pragma once

// The accessibility port: which element of the desktop has the keyboard focus,
// and what a text field shows. One port, filled by the AT-SPI backend
// (AtspiAccessibility) or by the simulation (SimulatedAccessibility).
//
// Text offsets in this port are UTF-16 code units, whatever the backend counts in
// (AT-SPI counts characters, that is Unicode scalars; the backend converts).
//
// Thread: the loop thread. Every read is synchronous and bounded: a backend gives
// up on an application that does not answer within its time-out and reports the
// read as unreadable, so a hung application never stalls the caller for long.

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
  // but the read failed or timed out (the caller may go on without the element).
  enum class Outcome { focused, nothing, unavailable, unreadable };
  Outcome outcome = Outcome::nothing;
  std::optional<FocusedElementInfo> element;  // present exactly when focused
};

struct AccessibilityPort {
  static constexpr std::size_t maxTextUnits = 0x100000;

  // Reads the element that has the keyboard focus now.
  std::function<FocusReading()> focusedElement;
};

}  // namespace kiv
