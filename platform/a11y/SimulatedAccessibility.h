#pragma once

// A stand-in for the accessibility port: the test says which field has the focus
// (its role, text and caret) or what the read answers instead, and can type into
// the focused field as the keyboard would (deleting characters before the caret,
// then inserting at it), so a test sees exactly what a field would end with.
// Reads are answered through the loop, as the backend's are: each is taken when
// the loop runs its answer, unless the simulation is held, when the reads wait
// until `release`. A query's `settled` and patience are not simulated: each read
// is one reading (as if the patience had run out on it).

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/a11y/AccessibilityPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class SimulatedAccessibility {
 public:
  struct State {
    // What a read answers when it is not `focused`.
    FocusReading::Outcome outcome = FocusReading::Outcome::nothing;
    FocusedElementInfo field;  // the focused element when the outcome is focused
    // The process of the focused window, as the window system would name it:
    // every reading carries it, and a query naming another answers `elsewhere`.
    std::optional<int> windowProcess;
    // The outcomes of the next reads, one each, before `outcome` applies again
    // (a read that runs out of time on a busy desktop, say).
    std::deque<FocusReading::Outcome> nextOutcomes;
    int reads = 0;
    bool held = false;
    std::deque<std::function<void()>> waiting;  // reads asked while held
  };

  // `poster` must refer to the test's loop.
  explicit SimulatedAccessibility(LoopPoster poster);
  // The port; it shares this simulation's state and may outlive it.
  AccessibilityPort port() const;
  State& state() { return *state_; }

  // Focuses a text field with `text`, the caret at its end.
  void focus(AccessibleElementID id, std::string role, std::string text);
  // As the keyboard would: deletes the selection, or `deleteCount` characters
  // (grapheme clusters) before the caret, then inserts `text` at the caret.
  // Does nothing when no field has the focus.
  void type(int deleteCount, std::string_view text);
  // Holds the reads asked from now on (an application that does not answer yet).
  void hold();
  // Answers the held reads, through the loop, and stops holding.
  void release();

 private:
  std::shared_ptr<State> state_;
  LoopPoster poster_;
};

}  // namespace kiv
