#include "platform/a11y/SimulatedAccessibility.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace kiv {

SimulatedAccessibility::SimulatedAccessibility() : state_(std::make_shared<State>()) {}

AccessibilityPort SimulatedAccessibility::port() const {
  AccessibilityPort port;
  port.focusedElement = [state = state_]() {
    ++state->reads;
    FocusReading reading;
    reading.outcome = state->outcome;
    if (state->outcome == FocusReading::Outcome::focused) reading.element = state->field;
    return reading;
  };
  return port;
}

void SimulatedAccessibility::focus(AccessibleElementID id, std::string role, std::string text) {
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
  if (end == start) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    graphemes->setText(value);
    for (int i = 0; i < deleteCount && start > 0; ++i) start = graphemes->preceding(start);
  }
  auto inserted = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  value.replace(start, end - start, inserted);
  field.text.emplace();
  value.toUTF8String(*field.text);
  field.selection = TextRangeUtf16{static_cast<std::size_t>(start + inserted.length()), 0};
}

}  // namespace kiv
