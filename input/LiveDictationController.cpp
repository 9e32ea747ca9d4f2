#include "input/LiveDictationController.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "protocol/TextRules.h"

namespace kiv {

namespace {

using Error = LiveDictationController::DictationError;
using Kind = Error::Kind;

constexpr std::array<std::string_view, 3> kTextFieldRoles = {"text", "entry", "combo box"};
// Characters after which a new word needs no space.
constexpr std::array<std::string_view, 9> kOpeningCharacters = {"(",      "[",      "{", "\"", "'",
                                                                "\u201C", "\u2018", "/", "-"};
// Characters that attach to the word before them.
constexpr std::array<char32_t, 10> kClosingCharacters = {'.', ',', '!', '?', ';',
                                                         ':', ')', ']', '}', 0x2026};

struct UTextClose {
  void operator()(UText* text) const { utext_close(text); }
};

// The byte offsets of the grapheme-cluster boundaries of UTF-8 `text`, 0 and the
// end included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> bounds{0};
  if (text.empty()) return bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextClose> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw Error(Kind::invalidUpdate);
  iterator->setText(utext.get(), status);
  if (U_FAILURE(status)) throw Error(Kind::invalidUpdate);
  for (auto b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
    bounds.push_back(static_cast<std::size_t>(b));
  }
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

// The byte offset of UTF-16 offset `units` in well-formed UTF-8 `text`; none when
// it lies beyond the end or inside a surrogate pair.
std::optional<std::size_t> byteOffsetOfUnits(std::string_view text, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (counted < units) {
    if (i >= text.size()) return std::nullopt;
    UChar32 c = 0;
    auto length = static_cast<int32_t>(text.size());
    auto index = static_cast<int32_t>(i);
    U8_NEXT(text.data(), index, length, c);
    i = static_cast<std::size_t>(index);
    counted += c > 0xFFFF ? 2 : 1;
  }
  if (counted != units) return std::nullopt;
  return i;
}

char32_t firstScalar(std::string_view text) {
  UChar32 c = 0;
  int32_t index = 0;
  U8_NEXT(text.data(), index, static_cast<int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool isBoundary(const std::vector<std::size_t>& bounds, std::size_t offset) {
  return std::binary_search(bounds.begin(), bounds.end(), offset);
}

std::string validatedFinalizedText(std::string_view text, std::int64_t finalizedLength,
                                   bool isFinal) {
  const auto units = utf16Length(text);
  if (!isValidUtf8(text) || units > LiveDictationController::maxTextUnits || finalizedLength < 0 ||
      static_cast<std::size_t>(finalizedLength) > units ||
      (isFinal && static_cast<std::size_t>(finalizedLength) != units) ||
      LiveDictationController::containsControlCharacters(text)) {
    throw Error(Kind::invalidUpdate);
  }
  auto end = byteOffsetOfUnits(text, static_cast<std::size_t>(finalizedLength));
  if (!end || !isBoundary(graphemeBoundaries(text), *end)) throw Error(Kind::invalidUpdate);
  return std::string(text.substr(0, *end));
}

}  // namespace

std::string_view description(Kind kind) {
  switch (kind) {
    case Kind::accessibility:
      return "Allow Accessibility for Pivra Companion on your computer to dictate.";
    case Kind::secureField:
      return "Dictation doesn\u2019t type into password fields.";
    case Kind::focusChanged:
      return "Dictation stopped because the focus on this computer moved to another field.";
    case Kind::invalidUpdate:
    case Kind::changedFinalizedText:
    case Kind::correctionTooLong:
      return "Dictation stopped. Tap the mic to continue.";
    case Kind::insertionUnavailable:
      return "This computer isn\u2019t ready for typing yet. Tap the mic to try again.";
  }
  return {};
}

LiveDictationController::DictationError::DictationError(Kind kind)
    : kind_(kind), description_(kiv::description(kind)) {}

LiveDictationController::LiveDictationController(FocusReader focusedElement)
    : focusedElement_(std::move(focusedElement)) {}

bool LiveDictationController::containsControlCharacters(std::string_view text) {
  int32_t index = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), index, length, c);
    if (c < 32 || (c >= 127 && c <= 159) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

bool LiveDictationController::followsWord(const FocusedElementInfo& element) {
  if (std::find(kTextFieldRoles.begin(), kTextFieldRoles.end(), element.role) ==
      kTextFieldRoles.end()) {
    return false;
  }
  if (!element.text || !element.selection || !isValidUtf8(*element.text)) return false;
  const auto& text = *element.text;
  if (utf16Length(text) > AccessibilityPort::maxTextUnits) return false;
  if (element.selection->length != 0 || element.selection->location == 0) return false;
  auto caret = byteOffsetOfUnits(text, element.selection->location);
  if (!caret || *caret == 0) return false;
  auto bounds = graphemeBoundaries(text);
  if (!isBoundary(bounds, *caret)) return false;
  auto it = std::lower_bound(bounds.begin(), bounds.end(), *caret);
  auto last = text.substr(*(it - 1), *caret - *(it - 1));
  if (isWhitespaceOrNewline(firstScalar(last))) return false;
  return std::find(kOpeningCharacters.begin(), kOpeningCharacters.end(), last) ==
         kOpeningCharacters.end();
}

LiveDictationController::FocusReader LiveDictationController::readFocusedElement(
    AccessibilityPort port) {
  return [port = std::move(port)]() -> std::optional<FocusedElement> {
    if (!port.focusedElement) throw DictationError(Kind::accessibility);
    auto reading = port.focusedElement();
    switch (reading.outcome) {
      case FocusReading::Outcome::unavailable:
        throw DictationError(Kind::accessibility);
      case FocusReading::Outcome::unreadable:
        throw UnreadableFocus();
      case FocusReading::Outcome::nothing:
        return std::nullopt;
      case FocusReading::Outcome::focused:
        break;
    }
    if (!reading.element) return std::nullopt;
    return FocusedElement{reading.element->id, reading.element->isSecure,
                          followsWord(*reading.element),
                          backspaceRuleOfToolkit(reading.element->toolkit)};
  };
}

std::optional<LiveDictationController::FocusedElement> LiveDictationController::startingFocus() {
  auto reader = focusedElement_;
  if (!reader) return std::nullopt;
  try {
    return reader();
  } catch (const DictationError& error) {
    if (error.kind() == Kind::accessibility) throw;
  } catch (...) {
  }
  return std::nullopt;
}

void LiveDictationController::beginSession(const Uuid& id) {
  if (session_ && session_->id == id) return;
  session_.reset();
  ++sessionGeneration_;
  std::weak_ptr<int> alive = life_;
  const auto generation = sessionGeneration_;
  auto focus = startingFocus();
  if (alive.expired() || generation != sessionGeneration_) return;
  if (focus && focus->isSecure) throw DictationError(Kind::secureField);
  Session session;
  session.id = id;
  if (focus) {
    session.element = focus->element;
    session.backspaces = focus->backspaces;
  }
  session.spaceBeforeFirstWord = focus && focus->followsWord;
  session_ = std::move(session);
}

LiveDictationController::Outcome LiveDictationController::applyUpdate(const Uuid& sessionID,
                                                                      std::int64_t revision,
                                                                      std::string_view text,
                                                                      std::int64_t finalizedLength,
                                                                      bool isFinal) {
  if (!session_ || session_->id != sessionID || revision <= session_->revision) {
    return Outcome::ignored;
  }
  std::weak_ptr<int> alive = life_;
  const auto generation = sessionGeneration_;
  // The running session, or null once a callback dropped or replaced it.
  auto current = [&]() -> Session* {
    if (alive.expired() || generation != sessionGeneration_ || !session_) return nullptr;
    return &*session_;
  };
  try {
    std::string finalized = validatedFinalizedText(text, finalizedLength, isFinal);
    // Well-formed UTF-8 prefixes are exactly the UTF-16 prefixes.
    if (!finalized.starts_with(session_->finalizedText)) {
      throw DictationError(Kind::changedFinalizedText);
    }

    std::string newText(text);
    if (session_->spaceBeforeFirstWord && !text.empty()) {
      char32_t first = firstScalar(text);
      if (!isWhitespaceOrNewline(first) &&
          std::find(kClosingCharacters.begin(), kClosingCharacters.end(), first) ==
              kClosingCharacters.end()) {
        newText = " " + newText;
      }
    }

    const auto typed = graphemeBoundaries(session_->typedText);
    const auto wanted = graphemeBoundaries(newText);
    std::size_t common = 0;
    while (common + 1 < typed.size() && common + 1 < wanted.size()) {
      std::string_view a(session_->typedText.data() + typed[common],
                         typed[common + 1] - typed[common]);
      std::string_view b(newText.data() + wanted[common], wanted[common + 1] - wanted[common]);
      if (a != b && !canonicallyEqual(a, b)) break;
      ++common;
    }
    const auto deleteCount = typed.size() - 1 - common;
    std::string insertion = newText.substr(wanted[common]);
    if (deleteCount > static_cast<std::size_t>(maxDeleteCount)) {
      throw DictationError(Kind::correctionTooLong);
    }

    Outcome outcome = Outcome::unchanged;
    if (deleteCount == 0 && insertion.empty()) {
      session_->revision = revision;
      session_->finalizedText = std::move(finalized);
    } else {
      verifyFocus(*session_);
      if (!current()) return Outcome::applied;
      auto type = typeCorrection;
      if (!type) throw DictationError(Kind::insertionUnavailable);
      const auto presses = backspacePresses(
          std::string_view(session_->typedText).substr(typed[common]), session_->backspaces);
      type(static_cast<int>(presses), insertion);
      Session* session = current();
      if (!session) return Outcome::applied;
      session->typedText = std::move(newText);
      session->revision = revision;
      session->finalizedText = std::move(finalized);
      outcome = Outcome::applied;
    }
    if (isFinal) {
      session_.reset();
      ++sessionGeneration_;
      return Outcome::finished;
    }
    return outcome;
  } catch (...) {
    if (current()) {
      session_.reset();
      ++sessionGeneration_;
    }
    throw;
  }
}

void LiveDictationController::endSession() {
  session_.reset();
  ++sessionGeneration_;
}

void LiveDictationController::verifyFocus(Session& session) {
  std::weak_ptr<int> alive = life_;
  const auto generation = sessionGeneration_;
  std::optional<FocusedElement> focus;
  auto reader = focusedElement_;
  if (!reader) return;
  try {
    focus = reader();
  } catch (const DictationError& error) {
    if (error.kind() == Kind::accessibility) throw;
    return;
  } catch (...) {
    return;
  }
  if (alive.expired() || generation != sessionGeneration_) return;
  if (!focus) {
    if (session.element) throw DictationError(Kind::focusChanged);
    return;
  }
  if (focus->isSecure) throw DictationError(Kind::secureField);
  if (!session.element) {
    session.element = focus->element;
    session.backspaces = focus->backspaces;
    return;
  }
  if (*session.element != focus->element) throw DictationError(Kind::focusChanged);
  session.backspaces = focus->backspaces;
}

}  // namespace kiv
