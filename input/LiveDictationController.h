#pragma once

// Types what the user dictates on the phone into the text field that has the
// keyboard focus, and keeps that field in step with the phone's transcript while
// the transcript is still revised. Each update carries the whole transcript; the
// controller compares it, character by character (grapheme clusters, canonically
// equivalent ones equal), with what it typed before and hands the correction
// (how many BackSpace presses, then the text to type) to `typeCorrection`. It
// refuses password fields, stops when the focus moves to another element, and
// puts a space before the first dictated word when the caret sits right after a
// word. Where the field's text can be read, it checks before typing that the
// field still ends with what is to be deleted and, after typing, that the field
// holds exactly what was meant; otherwise dictation stops.
//
// Nothing is typed on a reading that says nothing: a read that runs out of time
// (a busy desktop, a hung application) is waited past, within the read's
// patience, and when no reading comes that shows the field as dictation left
// it, dictation stops with a sentence. A session whose begin could not read the
// focus reads it before it first types (the space before the first word, how
// the field's toolkit deletes). Once the window system has named the process of
// the focused window, a focus in another process's window stops dictation at
// once, whatever the accessibility bus would say.
//
// Life: no session -> session running (`beginSession`) -> no session (a final
// update, any failure of an update after its session and revision checks,
// `endSessionInOrder` reached, `endSession`, or `beginSession` with another id).
// The controller never times a session out.
//
// Commands run one after another in the order they were given: a begin or an
// update that must read the focus waits for the answer (the accessibility port
// answers through the loop, so the loop never waits), and the commands given
// meanwhile wait behind it. Each command's `done` runs once when it is done,
// possibly inside the call that gave it (nothing had to be read). Two ends:
// `endSessionInOrder` is a command too, so the phone's end never overtakes an
// update it sent before; `endSession` (the program's own stops) drops the session
// and the commands not done yet at once, whose `done` then never runs.
//
//   beginSession       --read focus--> session                   done(null | error)
//   applyUpdate        --read focus, check--> type --read back--> done(outcome | error)
//   endSessionInOrder  --every earlier command done--> no session done(typed revision)
//
// Thread: the loop thread only. `typeCorrection` and every `done` may destroy
// the controller or end the session, which is checked after each returns.
// Lengths given by the phone are UTF-16 units.
//
// Errors: `DictationError`, whose description is the sentence the phone shows, or
// the error `typeCorrection` throws, passed on unchanged (as exception_ptr).

#include <cstdint>
#include <deque>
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
      // The field does not hold what dictation typed (edited meanwhile, or the
      // application deleted other characters than it was asked to).
      unexpectedText,
      // The program's own window has the keyboard focus: it is never typed into.
      ownWindow,
      // No reading of the focus came within the patience (a busy desktop, a hung
      // application): nothing is typed blind.
      unreadableField,
    };
    explicit DictationError(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Kind kind_;
    std::string description_;
  };

  struct FocusedElement {
    AccessibleElementID element;
    bool isSecure = false;
    // The caret sits right after a character that calls for a space before a
    // new word; unknown for a text field whose text or caret could not be read
    // (no other element takes a space before a word).
    std::optional<bool> followsWord;
    // What one BackSpace deletes in the element's application.
    BackspaceRule backspaces = BackspaceRule::cluster;
    // The field's text before its caret (or before its selection), when it can be read.
    std::optional<std::string> beforeCaret;
    bool operator==(const FocusedElement&) const = default;
  };

  // One reading of the focus. unavailable: there is no accessibility bus;
  // unreadable: the read failed or timed out; ownWindow: the program's own
  // window has the keyboard focus; elsewhere: the focused window belongs to
  // another process than the expectation's `windowProcess`.
  struct FocusAnswer {
    enum class Kind { element, nothing, unreadable, unavailable, ownWindow, elsewhere };
    Kind kind = Kind::nothing;
    std::optional<FocusedElement> element;  // present exactly when kind is element
    // The process of the focused window, as the window system named it; none
    // when unknown.
    std::optional<int> windowProcess;
  };

  // What a read waits for, up to `patienceSeconds`: a reading that did not fail
  // and, while `element` (when given) is the focus, one where its text can be
  // read and the text before its caret is one for which `holds` (when given) is
  // true. A focus in another process's window than `windowProcess` (when given)
  // is answered as `elsewhere` at once. `holds` runs on another thread and must
  // only use its argument and what it captured by value.
  struct Expectation {
    std::optional<AccessibleElementID> element;
    std::function<bool(std::string_view beforeCaret)> holds;
    double patienceSeconds = 0;
    std::optional<int> windowProcess;
  };

  enum class Outcome { applied, unchanged, ignored, finished };

  struct Session {
    Uuid id;
    std::optional<AccessibleElementID> element;
    // How corrections delete in `element`, as its toolkit does (grapheme clusters
    // only where the focus is on no application of the bus).
    BackspaceRule backspaces = BackspaceRule::cluster;
    // The element's text could be read the last time it was read: the next read
    // waits for it to show what is expected, and nothing is typed until it does.
    bool textReadable = false;
    // The focus has been read since the begin (an element, or none on the bus):
    // until then nothing is typed.
    bool focusRead = false;
    // The process of the focused window when the session's focus was read; a
    // focus in another process's window ends the session.
    std::optional<int> windowProcess;
    bool spaceBeforeFirstWord = false;
    // The space before the first word was decided by a reading of the field's
    // text and caret, or by the one read made for it before the first word.
    bool spaceDecided = false;
    std::string typedText;      // everything typed, the leading space included
    std::string finalizedText;  // without the leading space
    std::int64_t revision = 0;
  };

  // Reads the focus, waiting for `expectation` when one is given; `done` runs
  // later, once, on the loop thread.
  using FocusReader = std::function<void(std::optional<Expectation> expectation,
                                         std::function<void(FocusAnswer)> done)>;
  // null, or the error that refused the begin.
  using BeginDone = std::function<void(std::exception_ptr error)>;
  // The outcome, or the error that ended the session (the outcome is then `ignored`).
  using UpdateDone = std::function<void(Outcome outcome, std::exception_ptr error)>;
  // The last revision the ended session typed (or found already in the field);
  // 0 when it typed none or there was no such session.
  using EndDone = std::function<void(std::int64_t typedRevision)>;
  // Presses BackSpace `deleteCount` times, then types `text`; throws on failure.
  // The presses are counted the way the focused application deletes (see
  // BackspaceRule), so they remove exactly the characters to be corrected.
  using TypeCorrection = std::function<void(int deleteCount, const std::string& text)>;

  static constexpr std::size_t maxTextUnits = 16384;
  static constexpr int maxDeleteCount = 400;
  // How long the field may take to show what was typed (the keystrokes reach the
  // application through the X server, some only once a spare key is free), and
  // how long an update waits for a reading of the focus that does not fail.
  static constexpr double readBackPatience = 2.0;

  explicit LiveDictationController(FocusReader focusedElement);

  // Installed by the owner; absent: updates that must type fail with insertionUnavailable.
  TypeCorrection typeCorrection;

  void beginSession(const Uuid& id, BeginDone done);
  void applyUpdate(const Uuid& sessionID, std::int64_t revision, std::string_view text,
                   std::int64_t finalizedLength, bool isFinal, UpdateDone done);
  // Ends the session `id` once every command given before this one has completed
  // or failed: what they type is typed first. `done` names the revision that
  // session typed, also when it had already ended (a final update, a failure).
  // A running session with another identifier is left alone.
  void endSessionInOrder(const Uuid& id, EndDone done);
  // Drops the session, if any, and every command not done yet, without typing anything.
  void endSession();
  const std::optional<Session>& session() const { return session_; }
  // A command waits for the focus to be read.
  bool waiting() const { return waiting_; }

  // The focus reader over the accessibility port.
  static FocusReader readFocusedElement(AccessibilityPort port);
  // Whether the caret of a field calls for a space before the next word: a text
  // field, entry or combo box whose caret (no selection) sits after a character
  // that is neither white space nor an opening character.
  static bool followsWord(const FocusedElementInfo& element);
  // Any scalar below 32, from 127 to 159, or U+2028 / U+2029; ill-formed UTF-8 too.
  static bool containsControlCharacters(std::string_view text);

 private:
  struct Command {
    enum class Kind { begin, update, end };
    Kind kind = Kind::update;
    Uuid id;
    std::int64_t revision = 0;
    std::string text;
    std::int64_t finalizedLength = 0;
    bool isFinal = false;
    BeginDone beginDone;
    UpdateDone updateDone;
    EndDone endDone;
  };
  // The last session that ended, and the revision it had typed.
  struct EndedSession {
    Uuid id;
    std::int64_t revision = 0;
  };
  // An update worked out, waiting for the focus check before it types.
  struct Correction {
    UpdateDone done;
    std::int64_t revision = 0;
    bool isFinal = false;
    std::string newText;
    std::string finalized;
    std::string deleted;  // the end of what was typed that goes
    std::string insertion;
  };

  // Puts `command` behind the others and runs what can run now.
  void enqueue(Command command);
  void runCommands();
  void begin(Command command);
  void update(Command command);
  void end(Command command);
  // The correction `command` calls for, from what the session typed; throws.
  std::shared_ptr<Correction> workOut(const Command& command) const;
  // Takes what the first readable reading of a session says of its field.
  void learnFocus(const FocusAnswer& answer);
  void checkFocusAndType(std::shared_ptr<Correction> correction, FocusAnswer answer);
  void finishUpdate(const Correction& correction);
  // Reads the focus; `then` runs only while this command is still current.
  void read(std::optional<Expectation> expectation, std::function<void(FocusAnswer)> then);
  void dropSession();
  void completeBegin(BeginDone done, std::exception_ptr error);
  void completeUpdate(UpdateDone done, Outcome outcome, std::exception_ptr error);
  void completeEnd(EndDone done, std::int64_t typedRevision);

  FocusReader focusedElement_;
  std::optional<Session> session_;
  std::optional<EndedSession> endedSession_;
  std::deque<Command> commands_;
  bool waiting_ = false;
  bool running_ = false;
  std::uint64_t sessionGeneration_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string_view description(LiveDictationController::DictationError::Kind kind);

}  // namespace kiv
