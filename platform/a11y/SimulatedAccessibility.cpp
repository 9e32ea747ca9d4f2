/*
 * Plays the accessibility backend for tests out of one shared State. The port's read callback
 * queues an answer on the loop, or in the waiting list while held, and the answer looks at the
 * state only when it runs, so changes made between asking and answering show in the reading. focus
 * and type edit the same state directly, counting the caret in UTF-16 units while the text is kept
 * as UTF-8.
 */
#include "platform/a11y/SimulatedAccessibility.h"

#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "platform/a11y/TextOffsets.h"

namespace kiv {

SimulatedAccessibility::SimulatedAccessibility(LoopPoster poster)
    : state_(std::make_shared<State>()), poster_(std::move(poster)) {}

AccessibilityPort SimulatedAccessibility::port() const {
  AccessibilityPort port;
  port.focusedElement = [state = state_, poster = poster_](FocusQuery query,
                                                           std::function<void(FocusReading)> done) {
    ++state->reads;
    // Weak, because a held answer is stored inside the state itself and a strong reference would
    // form a cycle. An answer that finds the state gone reports unreadable.
    std::weak_ptr<State> weak = state;
    auto answer = [weak, query = std::move(query), done = std::move(done)] {
      auto state = weak.lock();
      FocusReading reading;
      reading.outcome = state ? state->outcome : FocusReading::Outcome::unreadable;
      // A queued outcome is used up when the answer runs, not when the read is asked, and even if
      // the process check below then turns it into elsewhere.
      if (state && !state->nextOutcomes.empty()) {
        reading.outcome = state->nextOutcomes.front();
        state->nextOutcomes.pop_front();
      }
      if (state) reading.windowProcess = state->windowProcess;
      if (query.windowProcess && reading.windowProcess &&
          *query.windowProcess != *reading.windowProcess) {
        reading.outcome = FocusReading::Outcome::elsewhere;
      }
      if (state && reading.outcome == FocusReading::Outcome::focused)
        reading.element = state->field;
      done(std::move(reading));
    };
    if (state->held) {
      state->waiting.push_back(std::move(answer));
    } else {
      poster.post(std::move(answer));
    }
  };
  return port;
}

void SimulatedAccessibility::hold() {
  state_->held = true;
}

void SimulatedAccessibility::release() {
  state_->held = false;
  auto waiting = std::move(state_->waiting);
  state_->waiting.clear();
  for (auto& answer : waiting) poster_.post(std::move(answer));
}

void SimulatedAccessibility::focus(AccessibleElementID id, std::string role, std::string text) {
  // ICU's length counts UTF-16 units, as the selection does: an "a" followed by an emoji puts the
  // caret at 3.
  auto units = static_cast<std::size_t>(icu::UnicodeString::fromUTF8(text).length());
  state_->outcome = FocusReading::Outcome::focused;
  state_->field = FocusedElementInfo{
      std::move(id), role, role == "password text", std::move(text), TextRangeUtf16{units, 0}, {}};
}

void SimulatedAccessibility::type(int deleteCount, std::string_view text) {
  auto& field = state_->field;
  if (state_->outcome != FocusReading::Outcome::focused || !field.text || !field.selection) return;
  auto value = icu::UnicodeString::fromUTF8(*field.text);
  auto start = static_cast<std::int32_t>(field.selection->location);
  auto end = start + static_cast<std::int32_t>(field.selection->length);
  // The count applies only to a bare caret; a selection is replaced as it stands. With "abc", the
  // caret at 3 and deleteCount 2, the boundaries are 0, 1, 2, 3, so bounds[1] keeps one byte and
  // start becomes 1. A count that reaches the start of the text keeps nothing.
  if (end == start && deleteCount > 0) {
    std::string before;
    value.tempSubString(0, start).toUTF8String(before);
    const auto bounds = graphemeBoundaries(before).value_or(std::vector<std::size_t>{0});
    const auto kept = bounds.size() - 1 > static_cast<std::size_t>(deleteCount)
                          ? bounds[bounds.size() - 1 - static_cast<std::size_t>(deleteCount)]
                          : 0;
    start =
        icu::UnicodeString::fromUTF8(icu::StringPiece(before.data(), static_cast<int32_t>(kept)))
            .length();
  }
  auto inserted = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  value.replace(start, end - start, inserted);
  field.text.emplace();
  value.toUTF8String(*field.text);
  field.selection = TextRangeUtf16{static_cast<std::size_t>(start + inserted.length()), 0};
}

}  // namespace kiv
