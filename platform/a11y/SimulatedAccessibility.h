#pragma once

// A stand-in for the accessibility port: the test says which field has the focus
// (its role, text and caret) or what the read answers instead, and can type into
// the focused field as the keyboard would (deleting characters before the caret,
// then inserting at it), so a test sees exactly what a field would end with.

#include <memory>
#include <string_view>

#include "platform/a11y/AccessibilityPort.h"

namespace kiv {

class SimulatedAccessibility {
 public:
  struct State {
    // What a read answers when it is not `focused`.
    FocusReading::Outcome outcome = FocusReading::Outcome::nothing;
    FocusedElementInfo field;  // the focused element when the outcome is focused
    int reads = 0;
  };

  SimulatedAccessibility();
  // The port; it shares this simulation's state and may outlive it.
  AccessibilityPort port() const;
  State& state() { return *state_; }

  // Focuses a text field with `text`, the caret at its end.
  void focus(AccessibleElementID id, std::string role, std::string text);
  // As the keyboard would: deletes the selection, or `deleteCount` characters
  // (grapheme clusters) before the caret, then inserts `text` at the caret.
  // Does nothing when no field has the focus.
  void type(int deleteCount, std::string_view text);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
