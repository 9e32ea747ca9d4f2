#include "input/LiveDictationController.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/a11y/TextOffsets.h"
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

// The byte offsets of the grapheme-cluster boundaries of UTF-8 `text`, 0 and the
// end included.
std::vector<std::size_t> clusterBoundaries(std::string_view text) {
  auto bounds = kiv::graphemeBoundaries(text);
  if (!bounds) throw Error(Kind::invalidUpdate);
  return std::move(*bounds);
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
  if (!end || !isBoundary(clusterBoundaries(text), *end)) throw Error(Kind::invalidUpdate);
  return std::string(text.substr(0, *end));
}

// The text before the caret (or before the selection) of a readable field.
std::optional<std::string> textBeforeCaret(const FocusedElementInfo& element) {
  if (!element.text || !element.selection || !isValidUtf8(*element.text)) return std::nullopt;
  auto caret = byteOffsetOfUnits(*element.text, element.selection->location);
  if (!caret) return std::nullopt;
  return element.text->substr(0, *caret);
}

bool isTextField(const FocusedElementInfo& element) {
  return std::find(kTextFieldRoles.begin(), kTextFieldRoles.end(), element.role) !=
         kTextFieldRoles.end();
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
    case Kind::unexpectedText:
    case Kind::unreadableField:
      return "Dictation stopped. Tap the mic to continue.";
    case Kind::insertionUnavailable:
      return "This computer isn\u2019t ready for typing yet. Tap the mic to try again.";
    case Kind::ownWindow:
      return "Dictation doesn\u2019t type into the Pivra Companion window.";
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
  if (!isTextField(element)) return false;
  if (!element.text || !element.selection || !isValidUtf8(*element.text)) return false;
  const auto& text = *element.text;
  if (utf16Length(text) > AccessibilityPort::maxTextUnits) return false;
  if (element.selection->length != 0 || element.selection->location == 0) return false;
  auto caret = byteOffsetOfUnits(text, element.selection->location);
  if (!caret || *caret == 0) return false;
  auto bounds = clusterBoundaries(text);
  if (!isBoundary(bounds, *caret)) return false;
  auto it = std::lower_bound(bounds.begin(), bounds.end(), *caret);
  auto last = text.substr(*(it - 1), *caret - *(it - 1));
  if (isWhitespaceOrNewline(firstScalar(last))) return false;
  return std::find(kOpeningCharacters.begin(), kOpeningCharacters.end(), last) ==
         kOpeningCharacters.end();
}

LiveDictationController::FocusReader LiveDictationController::readFocusedElement(
    AccessibilityPort port) {
  return [port = std::move(port)](std::optional<Expectation> expectation,
                                  std::function<void(FocusAnswer)> done) {
    if (!port.focusedElement) {
      done(FocusAnswer{FocusAnswer::Kind::unavailable, std::nullopt, std::nullopt});
      return;
    }
    FocusQuery query;
    if (expectation) {
      query.patienceSeconds = expectation->patienceSeconds;
      query.windowProcess = expectation->windowProcess;
      query.settled = [expected = std::move(*expectation)](const FocusReading& reading) {
        // A read that failed says nothing: it is read again. Another focus, or
        // none, is for the caller to judge; the same field is read again until
        // its text can be read and shows what is expected (a field in the
        // middle of an edit may not give its text and caret).
        if (reading.outcome == FocusReading::Outcome::unreadable) return false;
        // No focused element while the window system still names the field's
        // process as the focus: an application may show none for a moment
        // while it handles keys, so it is asked again; a focus really gone
        // stays gone through the patience.
        if (reading.outcome == FocusReading::Outcome::nothing && expected.element &&
            expected.windowProcess && reading.windowProcess == expected.windowProcess) {
          return false;
        }
        if (!expected.element || !reading.element || reading.element->id != *expected.element) {
          return true;
        }
        if (!expected.holds) return true;
        auto before = textBeforeCaret(*reading.element);
        return before && expected.holds(*before);
      };
    }
    port.focusedElement(
        std::move(query),
        [done = std::move(done), ownWindowFocused = port.ownWindowFocused](FocusReading reading) {
          FocusAnswer answer;
          answer.windowProcess = reading.windowProcess;
          // Judged as the answer arrives, the moment closest to the typing.
          if (ownWindowFocused && ownWindowFocused()) {
            answer.kind = FocusAnswer::Kind::ownWindow;
            done(std::move(answer));
            return;
          }
          switch (reading.outcome) {
            case FocusReading::Outcome::unavailable:
              answer.kind = FocusAnswer::Kind::unavailable;
              break;
            case FocusReading::Outcome::unreadable:
              answer.kind = FocusAnswer::Kind::unreadable;
              break;
            case FocusReading::Outcome::nothing:
              answer.kind = FocusAnswer::Kind::nothing;
              break;
            case FocusReading::Outcome::elsewhere:
              answer.kind = FocusAnswer::Kind::elsewhere;
              break;
            case FocusReading::Outcome::focused:
              if (reading.element) {
                const auto& info = *reading.element;
                const bool unread = isTextField(info) && !(info.text && info.selection);
                answer.kind = FocusAnswer::Kind::element;
                answer.element =
                    FocusedElement{info.id, info.isSecure,
                                   unread ? std::nullopt : std::optional<bool>(followsWord(info)),
                                   backspaceRuleOfToolkit(info.toolkit),
                                   info.isSecure ? std::nullopt : textBeforeCaret(info)};
              }
              break;
          }
          done(std::move(answer));
        });
  };
}

void LiveDictationController::beginSession(const Uuid& id, BeginDone done) {
  Command command;
  command.kind = Command::Kind::begin;
  command.id = id;
  command.beginDone = std::move(done);
  enqueue(std::move(command));
}

void LiveDictationController::applyUpdate(const Uuid& sessionID, std::int64_t revision,
                                          std::string_view text, std::int64_t finalizedLength,
                                          bool isFinal, UpdateDone done) {
  Command command;
  command.id = sessionID;
  command.revision = revision;
  command.text = std::string(text);
  command.finalizedLength = finalizedLength;
  command.isFinal = isFinal;
  command.updateDone = std::move(done);
  enqueue(std::move(command));
}

void LiveDictationController::endSessionInOrder(const Uuid& id, EndDone done) {
  Command command;
  command.kind = Command::Kind::end;
  command.id = id;
  command.endDone = std::move(done);
  enqueue(std::move(command));
}

void LiveDictationController::enqueue(Command command) {
  commands_.push_back(std::move(command));
  runCommands();
}

void LiveDictationController::endSession() {
  dropSession();
  commands_.clear();
  waiting_ = false;
}

void LiveDictationController::dropSession() {
  if (session_) endedSession_ = EndedSession{session_->id, session_->revision};
  session_.reset();
  ++sessionGeneration_;
}

void LiveDictationController::runCommands() {
  if (running_) return;
  std::weak_ptr<int> alive = life_;
  running_ = true;
  struct Done {
    std::weak_ptr<int> alive;
    bool& running;
    ~Done() {
      if (!alive.expired()) running = false;
    }
  } done{alive, running_};
  while (!waiting_ && !commands_.empty()) {
    Command command = std::move(commands_.front());
    commands_.pop_front();
    switch (command.kind) {
      case Command::Kind::begin:
        begin(std::move(command));
        break;
      case Command::Kind::update:
        update(std::move(command));
        break;
      case Command::Kind::end:
        end(std::move(command));
        break;
    }
    if (alive.expired()) return;
  }
}

void LiveDictationController::completeBegin(BeginDone done, std::exception_ptr error) {
  std::weak_ptr<int> alive = life_;
  if (done) done(error);
  if (!alive.expired()) runCommands();
}

void LiveDictationController::completeUpdate(UpdateDone done, Outcome outcome,
                                             std::exception_ptr error) {
  std::weak_ptr<int> alive = life_;
  if (done) done(outcome, error);
  if (!alive.expired()) runCommands();
}

void LiveDictationController::completeEnd(EndDone done, std::int64_t typedRevision) {
  std::weak_ptr<int> alive = life_;
  if (done) done(typedRevision);
  if (!alive.expired()) runCommands();
}

void LiveDictationController::read(std::optional<Expectation> expectation,
                                   std::function<void(FocusAnswer)> then) {
  waiting_ = true;
  std::weak_ptr<int> alive = life_;
  const auto generation = sessionGeneration_;
  auto reader = focusedElement_;
  auto answered = [this, alive, generation, then = std::move(then)](FocusAnswer answer) {
    if (alive.expired() || generation != sessionGeneration_ || !waiting_) return;
    waiting_ = false;
    then(std::move(answer));
  };
  if (!reader) {
    answered(FocusAnswer{FocusAnswer::Kind::unavailable, std::nullopt, std::nullopt});
    return;
  }
  reader(std::move(expectation), std::move(answered));
}

void LiveDictationController::begin(Command command) {
  if (session_ && session_->id == command.id) {
    completeBegin(std::move(command.beginDone), nullptr);
    return;
  }
  dropSession();
  read(std::nullopt, [this, command = std::move(command)](FocusAnswer answer) mutable {
    std::exception_ptr error;
    // A focus that cannot be read lets the session start without an element, to
    // be read before anything is typed; no accessibility bus at all does not.
    if (answer.kind == FocusAnswer::Kind::unavailable) {
      error = std::make_exception_ptr(DictationError(Kind::accessibility));
    } else if (answer.kind == FocusAnswer::Kind::ownWindow) {
      error = std::make_exception_ptr(DictationError(Kind::ownWindow));
    } else if (answer.kind == FocusAnswer::Kind::element && answer.element->isSecure) {
      error = std::make_exception_ptr(DictationError(Kind::secureField));
    }
    if (!error) {
      session_.emplace();
      session_->id = command.id;
      session_->windowProcess = answer.windowProcess;
      learnFocus(answer);
    }
    completeBegin(std::move(command.beginDone), error);
  });
}

void LiveDictationController::end(Command command) {
  // Every earlier command has completed or failed: the session holds what was typed.
  std::int64_t typedRevision = 0;
  if (session_ && session_->id == command.id) {
    typedRevision = session_->revision;
    dropSession();
  } else if (endedSession_ && endedSession_->id == command.id) {
    typedRevision = endedSession_->revision;
  }
  completeEnd(std::move(command.endDone), typedRevision);
}

void LiveDictationController::learnFocus(const FocusAnswer& answer) {
  Session& session = *session_;
  if (answer.kind == FocusAnswer::Kind::nothing) session.focusRead = true;
  if (answer.kind != FocusAnswer::Kind::element || answer.element->isSecure) return;
  const FocusedElement& focus = *answer.element;
  session.focusRead = true;
  session.element = focus.element;
  session.backspaces = focus.backspaces;
  session.textReadable = focus.beforeCaret.has_value();
  // Only before the first word is typed, and only from a reading that could
  // tell: a text field found without its text and caret says nothing of it.
  if (session.typedText.empty() && focus.followsWord) {
    session.spaceBeforeFirstWord = *focus.followsWord;
    session.spaceDecided = true;
  }
}

std::shared_ptr<LiveDictationController::Correction> LiveDictationController::workOut(
    const Command& command) const {
  auto correction = std::make_shared<Correction>();
  correction->revision = command.revision;
  correction->isFinal = command.isFinal;
  const std::string_view text = command.text;
  correction->finalized = validatedFinalizedText(text, command.finalizedLength, command.isFinal);
  // Well-formed UTF-8 prefixes are exactly the UTF-16 prefixes.
  if (!correction->finalized.starts_with(session_->finalizedText)) {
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
  const auto typed = clusterBoundaries(session_->typedText);
  const auto wanted = clusterBoundaries(newText);
  std::size_t common = 0;
  while (common + 1 < typed.size() && common + 1 < wanted.size()) {
    std::string_view a(session_->typedText.data() + typed[common],
                       typed[common + 1] - typed[common]);
    std::string_view b(newText.data() + wanted[common], wanted[common + 1] - wanted[common]);
    if (a != b && !canonicallyEqual(a, b)) break;
    ++common;
  }
  const std::size_t deleteCount = typed.size() - 1 - common;
  if (deleteCount > static_cast<std::size_t>(maxDeleteCount)) {
    throw DictationError(Kind::correctionTooLong);
  }
  correction->deleted = session_->typedText.substr(typed[common]);
  correction->insertion = newText.substr(wanted[common]);
  correction->newText = std::move(newText);
  return correction;
}

void LiveDictationController::update(Command command) {
  if (!session_ || session_->id != command.id || command.revision <= session_->revision) {
    completeUpdate(std::move(command.updateDone), Outcome::ignored, nullptr);
    return;
  }
  std::shared_ptr<Correction> correction;
  try {
    correction = workOut(command);
  } catch (...) {
    dropSession();
    completeUpdate(std::move(command.updateDone), Outcome::ignored, std::current_exception());
    return;
  }
  correction->done = std::move(command.updateDone);

  if (correction->deleted.empty() && correction->insertion.empty()) {
    // Nothing to type: neither the focus nor the typing is touched.
    session_->revision = correction->revision;
    session_->finalizedText = correction->finalized;
    if (correction->isFinal) {
      dropSession();
      completeUpdate(std::move(correction->done), Outcome::finished, nullptr);
    } else {
      completeUpdate(std::move(correction->done), Outcome::unchanged, nullptr);
    }
    return;
  }

  Expectation expectation;
  expectation.patienceSeconds = readBackPatience;
  expectation.windowProcess = session_->windowProcess;
  if (!session_->focusRead || (session_->typedText.empty() && !session_->spaceDecided)) {
    // The begin could not read the focus, or found the field without its text
    // and caret: it is read before anything is typed, for the space before the
    // first word and the field's deletion rule (a field already found is waited
    // for until its text can be read), and the correction is worked out again
    // with what it says. One such read: what it says decides.
    if (session_->element) {
      expectation.element = session_->element;
      expectation.holds = [](std::string_view) { return true; };
    }
    read(std::move(expectation), [this, command = std::move(command),
                                  correction](FocusAnswer answer) mutable {
      // Another field is not adopted once the session's is known: the check
      // before typing stops the session.
      const bool sameField =
          !session_->element || (answer.element && answer.element->element == *session_->element);
      if (sameField) learnFocus(answer);
      session_->spaceDecided = true;
      std::shared_ptr<Correction> learned;
      try {
        if (answer.kind == FocusAnswer::Kind::unreadable) {
          throw DictationError(Kind::unreadableField);
        }
        learned = workOut(command);
      } catch (...) {
        dropSession();
        completeUpdate(std::move(correction->done), Outcome::ignored, std::current_exception());
        return;
      }
      learned->done = std::move(correction->done);
      checkFocusAndType(std::move(learned), std::move(answer));
    });
    return;
  }
  // Before typing, the text before the field's caret (when readable) must still
  // end with everything dictation typed; it may take a moment to show the
  // previous correction.
  expectation.element = session_->element;
  if (session_->element && session_->textReadable) {
    expectation.holds = [typed = canonicalKey(session_->typedText)](std::string_view before) {
      return canonicalKey(before).ends_with(typed);
    };
  }
  read(std::move(expectation), [this, correction](FocusAnswer answer) {
    checkFocusAndType(correction, std::move(answer));
  });
}

void LiveDictationController::checkFocusAndType(std::shared_ptr<Correction> correction,
                                                FocusAnswer answer) {
  std::weak_ptr<int> alive = life_;
  const auto generation = sessionGeneration_;
  std::optional<std::string> expectedAfter;
  try {
    if (!session_) throw DictationError(Kind::insertionUnavailable);
    Session& session = *session_;
    switch (answer.kind) {
      case FocusAnswer::Kind::unavailable:
        throw DictationError(Kind::accessibility);
      case FocusAnswer::Kind::unreadable:
        // No reading came within the patience: nothing confirms that the field
        // still ends with what dictation typed, nor where the focus is. Only a
        // session typing where no application on the bus has the focus goes on,
        // while the window system names the same process's window.
        if (session.element) {
          throw DictationError(session.textReadable ? Kind::unexpectedText : Kind::unreadableField);
        }
        if (!session.windowProcess || answer.windowProcess != session.windowProcess) {
          throw DictationError(Kind::unreadableField);
        }
        break;
      case FocusAnswer::Kind::nothing:
        if (session.element) throw DictationError(Kind::focusChanged);
        break;
      case FocusAnswer::Kind::elsewhere:
        throw DictationError(Kind::focusChanged);
      case FocusAnswer::Kind::ownWindow:
        throw DictationError(session.element ? Kind::focusChanged : Kind::ownWindow);
      case FocusAnswer::Kind::element: {
        const FocusedElement& focus = *answer.element;
        if (focus.isSecure) throw DictationError(Kind::secureField);
        if (session.element && *session.element != focus.element) {
          throw DictationError(Kind::focusChanged);
        }
        // A field whose text could be read before and cannot now cannot show
        // that it still ends with what dictation typed.
        if (session.textReadable && !focus.beforeCaret) throw DictationError(Kind::unexpectedText);
        if (!session.windowProcess) session.windowProcess = answer.windowProcess;
        session.element = focus.element;
        session.backspaces = focus.backspaces;
        session.textReadable = focus.beforeCaret.has_value();
        if (focus.beforeCaret) {
          // Compared in canonical form: an application may store text decomposed.
          // A field that holds something else before its caret than what was
          // typed (the user typed, moved the caret or selected meanwhile) is
          // changed: nothing more is typed there.
          const std::string before = canonicalKey(*focus.beforeCaret);
          const std::string deleted = canonicalKey(correction->deleted);
          if (!before.ends_with(canonicalKey(session.typedText)) || !before.ends_with(deleted)) {
            throw DictationError(Kind::unexpectedText);
          }
          expectedAfter = before.substr(0, before.size() - deleted.size()) +
                          canonicalKey(correction->insertion);
        }
        break;
      }
    }
    auto type = typeCorrection;
    if (!type) throw DictationError(Kind::insertionUnavailable);
    const auto presses = backspacePresses(correction->deleted, session.backspaces);
    type(static_cast<int>(presses), correction->insertion);
  } catch (...) {
    if (alive.expired()) return;
    if (generation == sessionGeneration_) dropSession();
    completeUpdate(std::move(correction->done), Outcome::ignored, std::current_exception());
    return;
  }
  if (alive.expired()) return;
  if (generation != sessionGeneration_ || !session_) {
    // The typing callback ended or replaced the session; what it typed stands.
    completeUpdate(std::move(correction->done), Outcome::applied, nullptr);
    return;
  }
  session_->typedText = correction->newText;
  session_->revision = correction->revision;
  session_->finalizedText = correction->finalized;
  if (!expectedAfter || !session_->element) {
    finishUpdate(*correction);
    return;
  }
  // Read the field back: it must come to hold exactly what was meant.
  const AccessibleElementID element = *session_->element;
  Expectation expectation{element,
                          [expected = *expectedAfter](std::string_view before) {
                            return canonicalKey(before) == expected;
                          },
                          readBackPatience, session_->windowProcess};
  read(std::move(expectation), [this, correction, element,
                                expected = *expectedAfter](FocusAnswer answer) {
    if (answer.kind == FocusAnswer::Kind::element && answer.element->element == element &&
        answer.element->beforeCaret && canonicalKey(*answer.element->beforeCaret) != expected) {
      dropSession();
      completeUpdate(std::move(correction->done), Outcome::ignored,
                     std::make_exception_ptr(DictationError(Kind::unexpectedText)));
      return;
    }
    finishUpdate(*correction);
  });
}

void LiveDictationController::finishUpdate(const Correction& correction) {
  auto done = correction.done;
  if (correction.isFinal) {
    dropSession();
    completeUpdate(std::move(done), Outcome::finished, nullptr);
  } else {
    completeUpdate(std::move(done), Outcome::applied, nullptr);
  }
}

}  // namespace kiv
