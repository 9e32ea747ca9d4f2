#pragma once

// Types what the user dictates on the phone into the text field that has the
// keyboard focus, and keeps that field in step with the phone's transcript while
// the transcript is still revised. Each update carries the whole transcript; the
// controller compares it, character by character (grapheme clusters, canonically
// equivalent ones equal), with what it typed before and hands the correction
// (how many characters to delete before the caret, then the text to type) to
// `typeCorrection`. It refuses password fields, stops when the focus moves to
// another element, and puts a space before the first dictated word when the caret
// sits right after a word.
//
// Life: no session -> session running (`beginSession`) -> no session (a final
// update, any failure of `applyUpdate` after its session and revision checks,
// `endSession`, or `beginSession` with another id). The controller never times a
// session out.
//
// Thread: the loop thread only. `focusedElement` and `typeCorrection` are called
// synchronously; each may destroy the controller or end the session, which is
// checked after it returns. Lengths given by the phone are UTF-16 units.
//
// Errors: `DictationError`, whose description is the sentence the phone shows, or
// the error `typeCorrection` throws, passed on unchanged.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input/BackspaceRule.h"
#include "platform/a11y/AccessibilityPort.h"
#include "protocol/Uuid.h"

namespace kiv {

class LiveDictationController {
 public:
  class DictationError : public std::exception {
   public:
    enum class Kind {
      accessibility,
      secureField,
      focusChanged,
      invalidUpdate,
      changedFinalizedText,
      correctionTooLong,
      insertionUnavailable,
    };
    explicit DictationError(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Kind kind_;
    std::string description_;
  };

  // The focused element could not be read (no answer in time, or a failed call).
  struct UnreadableFocus : std::exception {
    const char* what() const noexcept override { return "the focused element could not be read"; }
  };

  struct FocusedElement {
    AccessibleElementID element;
    bool isSecure = false;
    // The caret sits right after a character that calls for a space before a new word.
    bool followsWord = false;
    // What one BackSpace deletes in the element's application.
    BackspaceRule backspaces = BackspaceRule::cluster;
    bool operator==(const FocusedElement&) const = default;
  };

  enum class Outcome { applied, unchanged, ignored, finished };

  struct Session {
    Uuid id;
    std::optional<AccessibleElementID> element;
    // How corrections delete in `element` (grapheme clusters while it is unknown).
    BackspaceRule backspaces = BackspaceRule::cluster;
    bool spaceBeforeFirstWord = false;
    std::string typedText;      // everything typed, the leading space included
    std::string finalizedText;  // without the leading space
    std::int64_t revision = 0;
  };

  // Reads the focus: the element, none when nothing has the focus; throws
  // DictationError::accessibility or UnreadableFocus.
  using FocusReader = std::function<std::optional<FocusedElement>()>;
  // Presses BackSpace `deleteCount` times, then types `text`; throws on failure.
  // The presses are counted the way the focused application deletes (see
  // BackspaceRule), so they remove exactly the characters to be corrected.
  using TypeCorrection = std::function<void(int deleteCount, const std::string& text)>;

  static constexpr std::size_t maxTextUnits = 16384;
  static constexpr int maxDeleteCount = 400;

  explicit LiveDictationController(FocusReader focusedElement);

  // Installed by the owner; absent: updates that must type fail with insertionUnavailable.
  TypeCorrection typeCorrection;

  void beginSession(const Uuid& id);
  Outcome applyUpdate(const Uuid& sessionID, std::int64_t revision, std::string_view text,
                      std::int64_t finalizedLength, bool isFinal);
  // Drops the session, if any, without typing anything.
  void endSession();
  const std::optional<Session>& session() const { return session_; }

  // The focus reader over the accessibility port: an absent bus is the
  // accessibility error, a failed read UnreadableFocus.
  static FocusReader readFocusedElement(AccessibilityPort port);
  // Whether the caret of a field calls for a space before the next word: a text
  // field, entry or combo box whose caret (no selection) sits after a character
  // that is neither white space nor an opening character.
  static bool followsWord(const FocusedElementInfo& element);
  // Any scalar below 32, from 127 to 159, or U+2028 / U+2029; ill-formed UTF-8 too.
  static bool containsControlCharacters(std::string_view text);

 private:
  std::optional<FocusedElement> startingFocus();
  void verifyFocus(Session& session);

  FocusReader focusedElement_;
  std::optional<Session> session_;
  std::uint64_t sessionGeneration_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string_view description(LiveDictationController::DictationError::Kind kind);

}  // namespace kiv
