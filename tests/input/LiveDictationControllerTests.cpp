#include "input/LiveDictationController.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/BackspaceRule.h"
#include "platform/a11y/SimulatedAccessibility.h"
#include "platform/loop/MainLoop.h"
#include "protocol/TextRules.h"

namespace kiv {
namespace {

using Dictation = LiveDictationController;
using Kind = Dictation::DictationError::Kind;
using Outcome = Dictation::Outcome;

const Uuid kSession = *Uuid::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const Uuid kOther = *Uuid::parse("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
const AccessibleElementID kField{":1.5", "/org/a11y/atspi/accessible/12"};
const AccessibleElementID kOtherField{":1.5", "/org/a11y/atspi/accessible/13"};

struct Correction {
  int deleteCount;
  std::string text;
  bool operator==(const Correction&) const = default;
};

struct Fixture {
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedAccessibility a11y{loop.poster()};
  std::vector<Correction> corrections;
  std::unique_ptr<Dictation> dictation =
      std::make_unique<Dictation>(Dictation::readFocusedElement(a11y.port()));

  Fixture() {
    a11y.focus(kField, "text", "");
    dictation->typeCorrection = [this](int n, const std::string& text) {
      corrections.push_back({n, text});
      a11y.type(n, text);
    };
  }
  std::string field() { return *a11y.state().field.text; }
  // Begins and waits for the answer; throws the refusal.
  void begin(const Uuid& id) {
    std::optional<std::exception_ptr> answer;
    dictation->beginSession(id, [&](std::exception_ptr error) { answer = error; });
    loop.runUntilIdle();
    if (!answer) throw std::logic_error("the begin was not answered");
    if (*answer) std::rethrow_exception(*answer);
  }
  // Updates and waits for the answer; throws the failure.
  Outcome update(std::int64_t revision, std::string_view text, std::int64_t finalized = 0,
                 bool isFinal = false, const Uuid& id = kSession) {
    std::optional<std::pair<Outcome, std::exception_ptr>> answer;
    dictation->applyUpdate(
        id, revision, text, finalized, isFinal,
        [&](Outcome outcome, std::exception_ptr error) { answer.emplace(outcome, error); });
    loop.runUntilIdle();
    if (!answer) throw std::logic_error("the update was not answered");
    if (answer->second) std::rethrow_exception(answer->second);
    return answer->first;
  }
  template <typename Fn>
  std::optional<Kind> errorOf(Fn fn) {
    try {
      fn();
    } catch (const Dictation::DictationError& e) {
      return e.kind();
    }
    return std::nullopt;
  }
};

TEST(LiveDictationController, RevisionsAreTypedAsCorrections) {
  Fixture f;
  f.begin(kSession);
  EXPECT_EQ(f.update(0, "hi"), Outcome::ignored) << "the first update needs revision 1 or more";
  EXPECT_EQ(f.update(1, "hello"), Outcome::applied);
  EXPECT_EQ(f.update(2, "help"), Outcome::applied);
  EXPECT_EQ(f.corrections, (std::vector<Correction>{{0, "hello"}, {2, "p"}}));
  EXPECT_EQ(f.field(), "help");

  {
    SCOPED_TRACE("stale and equal revisions are ignored");
    EXPECT_EQ(f.update(2, "helping"), Outcome::ignored);
    EXPECT_EQ(f.update(1, "x"), Outcome::ignored);
    EXPECT_EQ(f.update(9, "x", 0, false, kOther), Outcome::ignored);
  }
  {
    SCOPED_TRACE("a newer revision equal to what was typed touches nothing");
    int reads = f.a11y.state().reads;
    EXPECT_EQ(f.update(3, "help", 2), Outcome::unchanged);
    EXPECT_EQ(f.a11y.state().reads, reads);
    EXPECT_EQ(f.dictation->session()->revision, 3);
    EXPECT_EQ(f.dictation->session()->finalizedText, "he");
  }
  {
    SCOPED_TRACE("canonically equivalent characters are not retyped");
    EXPECT_EQ(f.update(4, "help caf\u00E9", 4), Outcome::applied);
    EXPECT_EQ(f.update(5, "help cafe\u0301!", 4), Outcome::applied);
    EXPECT_EQ(f.corrections.back(), (Correction{0, "!"}));
  }
  EXPECT_EQ(f.update(6, "help cafe\u0301!", 11, true), Outcome::finished);
  EXPECT_FALSE(f.dictation->session());
  EXPECT_EQ(f.field(), "help caf\u00E9!");
}

TEST(LiveDictationController, FinalizedPrefixMayOnlyGrow) {
  struct Row {
    const char* checks;
    std::string secondText;
    std::int64_t secondFinalized;
    std::optional<Kind> error;
  };
  const Row rows[] = {
      {"growing", "one two three", 8, std::nullopt},
      {"unchanged", "one two", 4, std::nullopt},
      {"shrinking", "one two", 3, Kind::changedFinalizedText},
      {"changed", "won two", 4, Kind::changedFinalizedText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.begin(kSession);
    f.update(1, "one two", 4);
    EXPECT_EQ(f.errorOf([&] { f.update(2, row.secondText, row.secondFinalized); }), row.error);
    EXPECT_EQ(f.dictation->session().has_value(), !row.error);
  }
}

TEST(LiveDictationController, InvalidUpdatesEndTheSession) {
  struct Row {
    const char* checks;
    std::string text;
    std::int64_t finalized;
    bool isFinal;
  };
  const Row rows[] = {
      {"a line feed", "a\nb", 0, false},
      {"a tab", "a\tb", 0, false},
      {"U+0085", "a\u0085b", 0, false},
      {"U+2028", "a\u2028b", 0, false},
      {"final with a shorter finalized part", "abc", 2, true},
      {"finalized longer than the text", "abc", 4, false},
      {"negative finalized length", "abc", -1, false},
      {"finalized end inside a character", "e\u0301x", 1, false},
      {"finalized end inside a surrogate pair", "\U0001F600", 1, false},
      {"over 16384 UTF-16 units", std::string(16385, 'a'), 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.begin(kSession);
    EXPECT_EQ(f.errorOf([&] { f.update(1, row.text, row.finalized, row.isFinal); }),
              Kind::invalidUpdate);
    EXPECT_FALSE(f.dictation->session());
    EXPECT_TRUE(f.corrections.empty());
  }
}

TEST(LiveDictationController, DeletionLimitIs400Characters) {
  for (int typed : {400, 401}) {
    SCOPED_TRACE(typed);
    Fixture f;
    f.begin(kSession);
    f.update(1, std::string(typed, 'a'));
    auto error = f.errorOf([&] { f.update(2, "b"); });
    if (typed == 400) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(f.field(), "b");
    } else {
      EXPECT_EQ(error, Kind::correctionTooLong);
      EXPECT_FALSE(f.dictation->session());
    }
  }
}

TEST(LiveDictationController, LeadingSpaceAfterAWord) {
  struct Row {
    const char* checks;
    std::string before;
    std::string transcript;
    std::string after;
  };
  const Row rows[] = {
      {"after a letter", "Hello", "world", "Hello world"},
      {"a comma attaches", "Hello", ", world", "Hello, world"},
      {"an ellipsis attaches", "Hello", "\u2026", "Hello\u2026"},
      {"after a space", "Hello ", "world", "Hello world"},
      {"after an opening parenthesis", "(", "world", "(world"},
      {"an empty transcript adds nothing", "Hello", "", "Hello"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.focus(kField, "text", row.before);
    f.begin(kSession);
    f.update(1, row.transcript);
    f.update(2, row.transcript + "!");
    EXPECT_EQ(f.field(), row.after + "!");
  }
}

TEST(LiveDictationController, FollowsWordReadsRoleCaretAndLastCharacter) {
  struct Row {
    const char* checks;
    std::string role;
    std::string text;
    TextRangeUtf16 selection;
    bool follows;
  };
  const Row rows[] = {
      {"a caret after a letter in a text area", "text", "ab", {2, 0}, true},
      {"an entry", "entry", "ab", {2, 0}, true},
      {"a combo box", "combo box", "ab", {1, 0}, true},
      {"a button is no text field", "push button", "ab", {2, 0}, false},
      {"a selection", "text", "ab", {1, 1}, false},
      {"the caret at the start", "text", "ab", {0, 0}, false},
      {"the caret beyond the end", "text", "ab", {3, 0}, false},
      {"after a space", "text", "a ", {2, 0}, false},
      {"after a no-break space", "text", "a\u00A0", {2, 0}, false},
      {"after a left double quotation mark", "text", "\u201C", {1, 0}, false},
      {"after a hyphen", "text", "well-", {5, 0}, false},
      {"after a solidus", "text", "a/", {2, 0}, false},
      {"after an emoji (two UTF-16 units)", "text", "\U0001F600", {2, 0}, true},
      {"inside a surrogate pair", "text", "\U0001F600", {1, 0}, false},
      {"inside a combined character", "text", "e\u0301", {1, 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    FocusedElementInfo info{kField, row.role, false, row.text, row.selection, {}};
    EXPECT_EQ(Dictation::followsWord(info), row.follows);
  }
}

TEST(LiveDictationController, DeletionsAreCountedTheWayTheFieldsToolkitDeletes) {
  struct Row {
    const char* checks;
    const char* toolkit;
    int presses;
  };
  // "\u0E14\u0E35" (two characters, one cluster) revised to "\u0E14\u0E34\u0E4C".
  const std::vector<Row> rows = {
      {"GTK removes one character of a Thai cluster per press", "gtk", 2},
      {"Qt removes one character per press", "Qt", 2},
      {"an unknown toolkit is taken to remove the cluster", "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.state().field.toolkit = row.toolkit;
    // The simulated field deletes clusters; the presses asked for remove the one
    // cluster in the toolkit named.
    f.dictation->typeCorrection = [&](int n, const std::string& text) {
      f.corrections.push_back({n, text});
      f.a11y.type(n > 0 ? 1 : 0, text);
    };
    f.begin(kSession);
    f.update(1, "\u0E2A\u0E14\u0E35");
    f.update(2, "\u0E2A\u0E14\u0E34\u0E4C");
    EXPECT_EQ(f.corrections.back(), (Correction{row.presses, "\u0E14\u0E34\u0E4C"}));
  }
}

TEST(LiveDictationController, FocusMovingToAnotherFieldStopsTyping) {
  Fixture f;
  f.begin(kSession);
  f.update(1, "one");
  f.a11y.focus(kOtherField, "entry", "");
  EXPECT_EQ(f.errorOf([&] { f.update(2, "one two"); }), Kind::focusChanged);
  EXPECT_FALSE(f.dictation->session());
  EXPECT_EQ(f.field(), "");
  EXPECT_EQ(f.corrections.size(), 1u);

  SCOPED_TRACE("no focus at all is a change too");
  f.a11y.focus(kField, "text", "");
  f.begin(kSession);
  f.update(1, "a");
  f.a11y.state().outcome = FocusReading::Outcome::nothing;
  EXPECT_EQ(f.errorOf([&] { f.update(2, "ab"); }), Kind::focusChanged);
}

TEST(LiveDictationController, TheProgramsOwnWindowIsNeverTypedInto) {
  // Whatever the bus says: the program's own window is known without it.
  Fixture f;
  bool own = true;
  auto port = f.a11y.port();
  port.ownWindowFocused = [&] { return own; };
  f.dictation = std::make_unique<Dictation>(Dictation::readFocusedElement(port));
  f.dictation->typeCorrection = [&](int n, const std::string& text) {
    f.corrections.push_back({n, text});
    f.a11y.type(n, text);
  };
  EXPECT_EQ(f.errorOf([&] { f.begin(kSession); }), Kind::ownWindow);
  EXPECT_FALSE(f.dictation->session());
  EXPECT_EQ(std::string(Dictation::DictationError(Kind::ownWindow).what()),
            "Dictation doesn\u2019t type into the Pivra Companion window.");

  SCOPED_TRACE("a session begun with an unreadable focus");
  own = false;
  f.a11y.state().outcome = FocusReading::Outcome::unreadable;
  f.begin(kSession);
  own = true;
  EXPECT_EQ(f.errorOf([&] { f.update(1, "hello"); }), Kind::ownWindow);

  SCOPED_TRACE("the own window focused midway");
  own = false;
  f.a11y.focus(kField, "text", "");
  f.begin(kSession);
  f.update(1, "one");
  own = true;
  EXPECT_EQ(f.errorOf([&] { f.update(2, "one two"); }), Kind::focusChanged);
  EXPECT_EQ(f.corrections, (std::vector<Correction>{{0, "one"}}));
}

TEST(LiveDictationController, PasswordFields) {
  Fixture f;
  f.a11y.focus(kField, "password text", "");
  EXPECT_EQ(f.errorOf([&] { f.begin(kSession); }), Kind::secureField);
  EXPECT_FALSE(f.dictation->session());

  f.a11y.focus(kField, "text", "");
  f.begin(kSession);
  f.update(1, "a");
  f.a11y.focus(kOtherField, "password text", "");
  EXPECT_EQ(f.errorOf([&] { f.update(2, "ab"); }), Kind::secureField);
  EXPECT_EQ(f.field(), "");
}

TEST(LiveDictationController, UnreadableFocusAdoptsTheFieldAtFirstTyping) {
  Fixture f;
  f.a11y.state().outcome = FocusReading::Outcome::unreadable;
  f.begin(kSession);
  ASSERT_TRUE(f.dictation->session());
  EXPECT_FALSE(f.dictation->session()->element);
  f.a11y.focus(kField, "text", "x");
  EXPECT_EQ(f.update(1, "a"), Outcome::applied);
  EXPECT_EQ(f.dictation->session()->element, kField);
  f.a11y.focus(kOtherField, "text", "");
  EXPECT_EQ(f.errorOf([&] { f.update(2, "ab"); }), Kind::focusChanged);
}

TEST(LiveDictationController, NoAccessibilityBusIsTheAccessibilityError) {
  Fixture f;
  f.a11y.state().outcome = FocusReading::Outcome::unavailable;
  EXPECT_EQ(f.errorOf([&] { f.begin(kSession); }), Kind::accessibility);
  EXPECT_FALSE(f.dictation->session());
  EXPECT_EQ(std::string(Dictation::DictationError(Kind::accessibility).what()),
            "Allow Accessibility for Pivra Companion on your computer to dictate.");
}

TEST(LiveDictationController, SessionsBySessionIdentifier) {
  Fixture f;
  f.begin(kSession);
  f.update(1, "keep");
  f.begin(kSession);
  EXPECT_EQ(f.dictation->session()->typedText, "keep");
  f.begin(kOther);
  EXPECT_EQ(f.dictation->session()->typedText, "");
  EXPECT_EQ(f.field(), "keep");  // nothing deleted
  f.dictation->endSession();
  EXPECT_FALSE(f.dictation->session());
  EXPECT_EQ(f.field(), "keep");
}

TEST(LiveDictationController, FieldEditedByTheUserInBetween) {
  // The user types, moves the caret or selects between two updates: the text
  // before the caret no longer ends with what dictation typed, and nothing more
  // is typed, whether the correction deletes or only adds.
  struct Row {
    const char* checks;
    std::function<void(Fixture&)> edit;
    std::string revision;
  };
  const std::vector<Row> rows = {
      {"a character typed, then a deleting revision", [](Fixture& f) { f.a11y.type(0, "X"); },
       "help"},
      {"a character typed, then an adding revision", [](Fixture& f) { f.a11y.type(0, "X"); },
       "hello world"},
      {"the caret moved to the start",
       [](Fixture& f) {
         f.a11y.state().field.selection = TextRangeUtf16{0, 0};
       },
       "hello again"},
      {"everything selected",
       [](Fixture& f) {
         f.a11y.state().field.selection = TextRangeUtf16{0, 5};
       },
       "hello there"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.begin(kSession);
    f.update(1, "hello");
    row.edit(f);
    const std::string edited = f.field();
    EXPECT_EQ(f.errorOf([&] { f.update(2, row.revision); }), Kind::unexpectedText);
    EXPECT_EQ(f.field(), edited);
    EXPECT_EQ(f.corrections.size(), 1u);
  }
}

TEST(LiveDictationController, TypingFailuresAndCallbacksThatEndTheSession) {
  {
    SCOPED_TRACE("no typing callback installed");
    Fixture f;
    f.dictation->typeCorrection = nullptr;
    f.begin(kSession);
    EXPECT_EQ(f.errorOf([&] { f.update(1, "a"); }), Kind::insertionUnavailable);
    EXPECT_FALSE(f.dictation->session());
  }
  {
    SCOPED_TRACE("the callback's own error passes unchanged and ends the session");
    Fixture f;
    f.dictation->typeCorrection = [](int, const std::string&) {
      throw std::runtime_error("remote control is off");
    };
    f.begin(kSession);
    EXPECT_THROW(f.update(1, "a"), std::runtime_error);
    EXPECT_FALSE(f.dictation->session());
  }
  {
    SCOPED_TRACE("the callback starts another session");
    Fixture f;
    f.begin(kSession);
    f.dictation->typeCorrection = [&](int, const std::string&) {
      f.dictation->beginSession(kOther, {});
    };
    EXPECT_EQ(f.update(1, "a"), Outcome::applied);
    EXPECT_EQ(f.dictation->session()->id, kOther);
    EXPECT_EQ(f.dictation->session()->typedText, "");
  }
  {
    SCOPED_TRACE("the owner drops the controller inside the callback");
    Fixture f;
    f.begin(kSession);
    f.dictation->typeCorrection = [&](int, const std::string&) { f.dictation.reset(); };
    f.dictation->applyUpdate(kSession, 1, "a", 1, true, [](Outcome, std::exception_ptr) {
      ADD_FAILURE() << "a destroyed controller answers nothing";
    });
    f.loop.runUntilIdle();
    EXPECT_FALSE(f.dictation);
  }
}

TEST(LiveDictationController, CommandsWaitForTheFocusInOrderAndAStopDropsThem) {
  Fixture f;
  f.a11y.hold();  // an application slow to answer
  std::vector<std::string> answers;
  f.dictation->beginSession(kSession, [&](std::exception_ptr) { answers.push_back("begin"); });
  for (int revision : {1, 2}) {
    f.dictation->applyUpdate(kSession, revision, revision == 1 ? "one" : "one two", 0, false,
                             [&, revision](Outcome outcome, std::exception_ptr error) {
                               EXPECT_FALSE(error);
                               EXPECT_EQ(outcome, Outcome::applied);
                               answers.push_back("update " + std::to_string(revision));
                             });
  }
  f.loop.runUntilIdle();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(f.dictation->waiting());
  f.a11y.release();
  f.loop.runUntilIdle();  // the later reads are asked only now, and held no more
  EXPECT_EQ(answers, (std::vector<std::string>{"begin", "update 1", "update 2"}));
  EXPECT_EQ(f.field(), "one two");

  SCOPED_TRACE("a stop while a read is on its way: its late answer does nothing");
  f.a11y.hold();
  f.dictation->applyUpdate(kSession, 3, "one two three", 0, false,
                           [](Outcome, std::exception_ptr) { ADD_FAILURE() << "dropped"; });
  f.dictation->applyUpdate(kSession, 4, "one two three four", 0, false,
                           [](Outcome, std::exception_ptr) { ADD_FAILURE() << "dropped"; });
  f.dictation->endSession();
  EXPECT_FALSE(f.dictation->waiting());
  f.a11y.release();
  f.loop.runUntilIdle();
  EXPECT_EQ(f.field(), "one two");
  EXPECT_EQ(f.corrections.size(), 2u);
}

// The phone sends its end right after its last update, and a begin with another
// id right after a final update: the end in order waits for every command given
// before it, so what the phone said is typed, and it names the revision typed.
// Each row gives its commands back to back (nothing answered in between) after
// "hello, " is in the field and, when `dictating`, "see you" was typed as
// revision 1; the application holds its answers to the reads until all are given.
TEST(LiveDictationController, TheEndInOrderComesAfterEveryEarlierCommand) {
  struct Log {
    Fixture& f;
    std::vector<std::string> answers;
    void begin(const Uuid& id) {
      f.dictation->beginSession(id, [this, id](std::exception_ptr error) {
        answers.push_back(std::string(id == kSession ? "begin" : "begin other") +
                          (error ? " failed" : ""));
      });
    }
    void update(std::int64_t revision, std::string text, bool isFinal, const Uuid& id = kSession) {
      const auto units = static_cast<std::int64_t>(text.size());  // ASCII
      f.dictation->applyUpdate(
          id, revision, text, isFinal ? units : 0, isFinal,
          [this, revision](Outcome outcome, std::exception_ptr error) {
            const char* names[] = {"applied", "unchanged", "ignored", "finished"};
            answers.push_back("update " + std::to_string(revision) + " " +
                              names[static_cast<int>(outcome)] + (error ? " failed" : ""));
          });
    }
    void end(const Uuid& id = kSession) {
      f.dictation->endSessionInOrder(
          id, [this](std::int64_t typed) { answers.push_back("end " + std::to_string(typed)); });
    }
  };
  struct Row {
    const char* checks;
    bool dictating;
    std::function<void(Log&)> give;
    std::vector<std::string> answeredInTheCalls;
    std::vector<std::string> answers;  // all, in order
    std::string field;
  };
  const std::vector<Row> rows = {
      {"a final update and the end, the update's focus read still waiting",
       true,
       [](Log& l) {
         l.update(2, "see you tomorrow", true);
         l.end();
       },
       {},
       {"update 2 finished", "end 2"},
       "hello, see you tomorrow"},
      {"begin, a final update and the end",
       false,
       [](Log& l) {
         l.begin(kSession);
         l.update(1, "yes", true);
         l.end();
       },
       {},
       {"begin", "update 1 finished", "end 1"},
       "hello, yes"},
      {"a final update, then a begin with another id and its update: both typed",
       true,
       [](Log& l) {
         l.update(2, "see you tomorrow", true);
         l.end();
         l.begin(kOther);
         l.update(1, "bye", false, kOther);
       },
       {},
       {"update 2 finished", "end 2", "begin other", "update 1 applied"},
       "hello, see you tomorrow bye"},
      {"a begin with another id without an end: the old session's update is typed first",
       true,
       [](Log& l) {
         l.update(2, "see you later", false);
         l.begin(kOther);
         l.update(1, "bye", false, kOther);
       },
       {},
       {"update 2 applied", "begin other", "update 1 applied"},
       "hello, see you later bye"},
      {"an update given after the end is not typed",
       true,
       [](Log& l) {
         l.update(2, "see you tomorrow", false);
         l.end();
         l.update(3, "see you tomorrow night", false);
       },
       {},
       {"update 2 applied", "end 2", "update 3 ignored"},
       "hello, see you tomorrow"},
      {"nothing pending: the end is answered in the call",
       true,
       [](Log& l) { l.end(); },
       {"end 1"},
       {"end 1"},
       "hello, see you"},
      {"an end for another id leaves the session, then the session's own",
       true,
       [](Log& l) {
         l.end(kOther);
         l.update(2, "see you soon", false);
         l.end();
       },
       {"end 0"},
       {"end 0", "update 2 applied", "end 2"},
       "hello, see you soon"},
      {"an update that fails: the end names what was typed before it",
       true,
       [](Log& l) {
         l.f.a11y.focus(kOtherField, "text", "");
         l.update(2, "see you tomorrow", false);
         l.end();
       },
       {},
       {"update 2 ignored failed", "end 1"},
       ""},  // the other field, untouched
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.focus(kField, "text", "hello, ");
    if (row.dictating) {
      f.begin(kSession);
      ASSERT_EQ(f.update(1, "see you"), Outcome::applied);
    }
    Log log{f, {}};
    f.a11y.hold();  // the application is slow to answer
    row.give(log);
    f.loop.runUntilIdle();
    EXPECT_EQ(log.answers, row.answeredInTheCalls);
    f.a11y.release();
    f.loop.runUntilIdle();
    EXPECT_EQ(log.answers, row.answers);
    EXPECT_EQ(f.field(), row.field);
    EXPECT_FALSE(f.dictation->waiting());
  }
}

TEST(LiveDictationController, CallbacksOfTheEndInOrder) {
  {
    SCOPED_TRACE("the owner drops the controller inside the end's callback");
    Fixture f;
    f.begin(kSession);
    f.dictation->applyUpdate(kSession, 1, "a", 1, true, {});
    f.dictation->endSessionInOrder(kSession, [&](std::int64_t typed) {
      EXPECT_EQ(typed, 1);
      f.dictation.reset();
    });
    f.dictation->beginSession(kOther, [](std::exception_ptr) {
      ADD_FAILURE() << "a destroyed controller answers nothing";
    });
    f.loop.runUntilIdle();
    EXPECT_FALSE(f.dictation);
    EXPECT_EQ(f.field(), "a");
  }
  {
    SCOPED_TRACE("a begin given in the end's callback queues behind what was given before");
    Fixture f;
    f.begin(kSession);
    std::vector<std::string> answers;
    f.dictation->applyUpdate(kSession, 1, "a", 0, false, {});
    f.dictation->endSessionInOrder(kSession, [&](std::int64_t) {
      f.dictation->beginSession(kOther, [&](std::exception_ptr) { answers.push_back("begin"); });
    });
    f.dictation->applyUpdate(kOther, 1, "b", 0, false, [&](Outcome outcome, std::exception_ptr) {
      answers.push_back(outcome == Outcome::applied ? "b" : "b ignored");
    });
    f.loop.runUntilIdle();
    // Queued before the begin the callback gave, the update finds no session.
    EXPECT_EQ(answers, (std::vector<std::string>{"b ignored", "begin"}));
    EXPECT_EQ(f.dictation->session()->id, kOther);
  }
  {
    SCOPED_TRACE("a stop drops a queued end: its callback never runs");
    Fixture f;
    f.begin(kSession);
    f.dictation->applyUpdate(kSession, 1, "a", 0, false, {});
    f.dictation->endSessionInOrder(kSession,
                                   [](std::int64_t) { ADD_FAILURE() << "dropped by the stop"; });
    f.dictation->endSession();
    f.loop.runUntilIdle();
    EXPECT_EQ(f.field(), "");
  }
}

TEST(LiveDictationController, AFieldThatDoesNotHoldWhatWasMeantStopsDictation) {
  const std::string sentence = "Dictation stopped. Tap the mic to continue.";
  EXPECT_EQ(std::string(Dictation::DictationError(Kind::unexpectedText).what()), sentence);
  {
    SCOPED_TRACE("the application deletes one character fewer than asked");
    Fixture f;
    f.dictation->typeCorrection = [&](int n, const std::string& text) {
      f.corrections.push_back({n, text});
      f.a11y.type(n > 0 ? n - 1 : 0, text);
    };
    f.begin(kSession);
    f.update(1, "hello");
    EXPECT_EQ(f.errorOf([&] { f.update(2, "help"); }), Kind::unexpectedText);
    EXPECT_FALSE(f.dictation->session());
    EXPECT_EQ(f.field(), "hellp");  // what the application did; nothing more is typed
  }
  {
    SCOPED_TRACE("the user deleted what dictation would delete: nothing is typed");
    Fixture f;
    f.begin(kSession);
    f.update(1, "hello");
    f.a11y.type(1, "");
    EXPECT_EQ(f.errorOf([&] { f.update(2, "help"); }), Kind::unexpectedText);
    EXPECT_EQ(f.field(), "hell");
    EXPECT_EQ(f.corrections.size(), 1u);
  }
  {
    SCOPED_TRACE("a field whose text could never be read is typed into without the check");
    Fixture f;
    f.a11y.state().field.text.reset();
    f.a11y.state().field.selection.reset();
    f.begin(kSession);
    EXPECT_EQ(f.update(1, "hello"), Outcome::applied);
    EXPECT_EQ(f.update(2, "help"), Outcome::applied);
    EXPECT_EQ(f.corrections.back(), (Correction{2, "p"}));
  }
}

// A read that runs out of time (a busy desktop, a hung application) or a field
// that gives no text for a while cannot show that the field still ends with what
// dictation typed: the correction waits for a reading that can, within the
// patience, and when none comes nothing is typed and dictation stops. Each row
// dictates "hello world" after the user's "hello, ", then the user edits (or
// not), then the next update's reading is the row's.
TEST(LiveDictationController, AReadingThatCannotConfirmTheFieldNeverLetsACorrectionGoAhead) {
  struct Row {
    const char* checks;
    std::function<void(Fixture&)> edit;
    std::function<void(Fixture&)> reading;  // what the next update's read answers
  };
  const auto unreadable = [](Fixture& f) {
    f.a11y.state().nextOutcomes.push_back(FocusReading::Outcome::unreadable);
  };
  const auto noText = [](Fixture& f) {
    f.a11y.state().field.text.reset();
    f.a11y.state().field.selection.reset();
  };
  const std::vector<Row> rows = {
      {"the user typed, and the read ran out of time", [](Fixture& f) { f.a11y.type(0, "X"); },
       unreadable},
      {"the user selected everything, and the read ran out of time",
       [](Fixture& f) {
         f.a11y.state().field.selection = TextRangeUtf16{0, 18};
       },
       unreadable},
      {"no edit, and the read ran out of time", [](Fixture&) {}, unreadable},
      {"the user typed, and the field gave no text", [](Fixture& f) { f.a11y.type(0, "X"); },
       noText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.focus(kField, "text", "hello, ");
    f.begin(kSession);
    ASSERT_EQ(f.update(1, "hello world"), Outcome::applied);
    row.edit(f);
    const auto edited = f.a11y.state().field;
    row.reading(f);
    EXPECT_EQ(f.errorOf([&] { f.update(2, "hello word"); }), Kind::unexpectedText);
    EXPECT_FALSE(f.dictation->session());
    EXPECT_EQ(f.corrections.size(), 1u) << "typed on a reading that confirmed nothing";
    f.a11y.state().field.text = edited.text;
    EXPECT_EQ(f.field(), *edited.text);
  }

  SCOPED_TRACE("the read waits past failed readings, and for the field's text");
  Fixture f;
  auto queries = std::make_shared<std::vector<FocusQuery>>();
  auto port = f.a11y.port();
  port.focusedElement = [inner = port.focusedElement, queries](
                            FocusQuery query, std::function<void(FocusReading)> done) {
    queries->push_back(query);
    inner(std::move(query), std::move(done));
  };
  f.dictation = std::make_unique<Dictation>(Dictation::readFocusedElement(port));
  f.dictation->typeCorrection = [&](int n, const std::string& text) { f.a11y.type(n, text); };
  f.a11y.state().windowProcess = 100;
  f.begin(kSession);
  f.update(1, "hello");
  const std::size_t asked = queries->size();
  f.update(2, "hello world");
  ASSERT_GT(queries->size(), asked);
  const FocusQuery& query = (*queries)[asked];  // the check before typing
  ASSERT_TRUE(query.settled);
  EXPECT_GT(query.patienceSeconds, 0);
  EXPECT_EQ(query.windowProcess, 100);
  FocusedElementInfo field = f.a11y.state().field;
  field.text = "hello";
  field.selection = TextRangeUtf16{5, 0};
  FocusedElementInfo blank = field;
  blank.text.reset();
  blank.selection.reset();
  FocusedElementInfo other = field;
  other.id = kOtherField;
  using O = FocusReading::Outcome;
  EXPECT_FALSE(query.settled(FocusReading{O::unreadable, {}, 100})) << "a failed read is no answer";
  EXPECT_FALSE(query.settled(FocusReading{O::focused, blank, 100})) << "no text shows nothing";
  EXPECT_TRUE(query.settled(FocusReading{O::focused, field, 100}));
  EXPECT_TRUE(query.settled(FocusReading{O::focused, other, 100}));
  EXPECT_FALSE(query.settled(FocusReading{O::nothing, {}, 100}))
      << "no focused element while the field's process keeps the window focus: asked again";
  EXPECT_TRUE(query.settled(FocusReading{O::nothing, {}, std::nullopt}));
  EXPECT_TRUE(query.settled(FocusReading{O::elsewhere, {}, 200}));
}

// The window system names the process of the focused window: once it names
// another process than the one whose window had the focus when the session's
// field was read, dictation stops with the focus sentence, whatever the bus
// answers (an unrelated hung application makes it run out of time) and before
// it is asked. Where the focus is on no bus application's window, dictation
// types as before while that window's process keeps the focus.
TEST(LiveDictationController, AFocusInAWindowOfAnotherProcessStopsDictation) {
  struct Row {
    const char* checks;
    FocusReading::Outcome atBegin;  // `focused`: kField
    std::function<void(Fixture&)> move;
    std::optional<Kind> error;
  };
  const std::vector<Row> rows = {
      {"a terminal (on no bus) takes the focus while another application hangs",
       FocusReading::Outcome::focused,
       [](Fixture& f) {
         f.a11y.state().windowProcess = 200;
         f.a11y.state().outcome = FocusReading::Outcome::unreadable;
       },
       Kind::focusChanged},
      {"another application's window, its field not focused yet", FocusReading::Outcome::focused,
       [](Fixture& f) {
         f.a11y.state().windowProcess = 200;
         f.a11y.state().outcome = FocusReading::Outcome::nothing;
       },
       Kind::focusChanged},
      {"dictating into a terminal, another application's field takes the focus",
       FocusReading::Outcome::nothing,
       [](Fixture& f) {
         f.a11y.state().windowProcess = 200;
         f.a11y.focus(kOtherField, "text", "");
       },
       Kind::focusChanged},
      {"dictating into a begin-time unreadable focus, the focus moves to another process",
       FocusReading::Outcome::unreadable,
       [](Fixture& f) {
         f.a11y.state().windowProcess = 200;
         f.a11y.focus(kOtherField, "text", "");
       },
       Kind::focusChanged},
      {"dictating into a terminal, the terminal keeps the focus, a hung application on the bus",
       FocusReading::Outcome::nothing,
       [](Fixture& f) { f.a11y.state().outcome = FocusReading::Outcome::unreadable; },
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.state().windowProcess = 100;
    f.a11y.state().outcome = row.atBegin;
    if (row.atBegin == FocusReading::Outcome::unreadable) {
      f.a11y.state().outcome = FocusReading::Outcome::focused;
      f.a11y.state().nextOutcomes.push_back(FocusReading::Outcome::unreadable);
    }
    f.begin(kSession);
    ASSERT_EQ(f.update(1, "one"), Outcome::applied);
    const auto before = f.a11y.state().field.text;
    row.move(f);
    EXPECT_EQ(f.errorOf([&] { f.update(2, "one two"); }), row.error);
    if (row.error) {
      EXPECT_FALSE(f.dictation->session());
      EXPECT_EQ(f.corrections.size(), 1u) << "typed into the other window";
    } else {
      EXPECT_EQ(f.corrections.back(), (Correction{0, " two"}));
    }
  }
  EXPECT_STREQ(Dictation::DictationError(Kind::focusChanged).what(),
               "Dictation stopped because the focus on this computer moved to another field.");
}

// The begin's read ran out of time: the session starts, and the focus is read
// before anything is typed, so the first word gets its space after the user's
// word and corrections delete the way the field's toolkit does; when no reading
// comes, nothing is typed with a guessed rule and dictation stops.
TEST(LiveDictationController, ABeginThatCouldNotReadTheFocusReadsItBeforeTyping) {
  struct Row {
    const char* checks;
    std::vector<FocusReading::Outcome> failed;  // the reads that run out, from the begin's on
    std::vector<std::string> revisions;
    std::optional<Kind> error;  // of the last revision
    std::string field;
    std::vector<Correction> corrections;
  };
  using O = FocusReading::Outcome;
  const std::vector<Row> rows = {
      {"a final word after the user's comma",
       {O::unreadable},
       {"word"},
       std::nullopt,
       "hello, word",
       {{0, " word"}}},
      {"a Tamil vowel sign revised in GTK: the toolkit's rule, read before the first word",
       {O::unreadable},
       {"\u0B95\u0BCA\u0B9F\u0BC1", "\u0B95\u0BBE\u0B9F\u0BC1"},
       std::nullopt,
       "hello, \u0B95\u0BBE\u0B9F\u0BC1",
       {{0, " \u0B95\u0BCA\u0B9F\u0BC1"},
        {static_cast<int>(backspacePresses("\u0B95\u0BCA\u0B9F\u0BC1", BackspaceRule::pango)),
         "\u0B95\u0BBE\u0B9F\u0BC1"}}},
      {"the first update's read runs out of time too",
       {O::unreadable, O::unreadable},
       {"word"},
       Kind::unreadableField,
       "hello,",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.focus(kField, "text", "hello,");
    f.a11y.state().field.toolkit = "GTK";
    f.dictation->typeCorrection = [&](int n, const std::string& text) {
      f.corrections.push_back({n, text});
      // The simulated field deletes clusters; GTK's presses for this cluster are
      // checked in the corrections.
      f.a11y.type(n > 0 ? 2 : 0, text);
    };
    for (auto outcome : row.failed) f.a11y.state().nextOutcomes.push_back(outcome);
    f.begin(kSession);
    ASSERT_TRUE(f.dictation->session());
    std::optional<Kind> error;
    for (std::size_t i = 0; i < row.revisions.size(); ++i) {
      const bool last = i + 1 == row.revisions.size();
      error = f.errorOf([&] {
        f.update(static_cast<std::int64_t>(i + 1), row.revisions[i],
                 last ? static_cast<std::int64_t>(utf16Length(row.revisions[i])) : 0, last);
      });
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(f.field(), row.field);
    EXPECT_EQ(f.corrections, row.corrections);
    EXPECT_FALSE(f.dictation->session());
  }
  EXPECT_STREQ(Dictation::DictationError(Kind::unreadableField).what(),
               "Dictation stopped. Tap the mic to continue.");
}

TEST(LiveDictationController, ABeginThatFoundTheFieldWithoutItsTextDecidesTheSpaceLater) {
  // A busy application answers the begin with the field but neither its text
  // nor its caret: the space before the first word is read before it is typed,
  // never taken as "no space"; and only in the session's own field.
  struct Row {
    const char* checks;
    bool focusMoves;  // to another field after the begin
    std::optional<Kind> error;
    std::string field;
  };
  const Row rows[] = {
      {"the text reads by the first word", false, std::nullopt, "hello, word"},
      {"another field by the first word", true, Kind::focusChanged, "hello,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    Fixture f;
    f.a11y.focus(kField, "text", "hello,");
    const FocusedElementInfo readable = f.a11y.state().field;
    f.a11y.state().field.text.reset();
    f.a11y.state().field.selection.reset();
    f.begin(kSession);
    f.a11y.state().field = readable;
    if (row.focusMoves) f.a11y.state().field.id = kOtherField;
    EXPECT_EQ(f.errorOf([&] { f.update(1, "word", 4, true); }), row.error);
    EXPECT_EQ(f.field(), row.field);
    EXPECT_FALSE(f.dictation->session());
  }
}

}  // namespace
}  // namespace kiv
