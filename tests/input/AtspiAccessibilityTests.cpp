// Reads a real GTK 3 text field through the accessibility bus: the bus launcher is
// started by D-Bus activation inside the test's private session (scripts/test runs
// the tests under dbus-run-session), the field's window on an X server of the
// test's own.

#include "platform/a11y/AtspiAccessibility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/BackspaceRule.h"
#include "input/InputController.h"
#include "input/LiveDictationController.h"
#include "platform/a11y/TextOffsets.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/input/XTestEventPort.h"
#include "platform/x11/windows/X11FocusedProcess.h"
#include "protocol/TextRules.h"
#include "tests/input/AtspiDesk.h"
#include "tests/support/X11TestServer.h"

extern char** environ;

// Calls that timed out against a stopped application leave their pending-call
// records inside the bus library at exit; they are the library's, not ours.
// The Qt window of the own-window test leaves its platform integration's pieces
// (fontconfig's caches, the xcb and GLib connections) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libatspi.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\n"
         "leak:libxcb\nleak:libX11.so\nleak:libQt6XcbQpa.so\nleak:libQt6DBus.so\n";
}
// GLib, GIO and fontconfig synchronise their own threads in ways ThreadSanitizer
// cannot see (they are not built with it); races reported inside them are theirs.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libfontconfig.so\n"
         "race:libgobject-2.0.so\nrace:libatspi.so\nrace:libdbus-1.so\n"
         "deadlock:libdbus-1.so\n"
         // The own-window test's Qt: its threads are not built with the sanitizer either.
         "race:libQt6Core.so\nrace:libQt6DBus.so\nrace:libQt6Gui.so\nrace:libQt6XcbQpa.so\n";
}

namespace kiv {
namespace {

using namespace test;

TEST(TextOffsets, ScalarOffsetsBecomeUtf16Units) {
  struct Row {
    const char* checks;
    std::string text;
    std::size_t scalars;
    std::optional<std::size_t> units;
  };
  const std::vector<Row> rows = {
      {"ASCII counts one for one", "abc", 2, 2},
      {"a two-byte scalar is one unit", "\u00E9a", 2, 2},
      {"an astral scalar is two units", "\U0001F600a", 1, 2},
      {"the end of the text", "a\U0001F600", 2, 3},
      {"beyond the end", "ab", 3, std::nullopt},
      {"zero", "", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    EXPECT_EQ(utf16OffsetOfScalarOffset(row.text, row.scalars), row.units);
  }
}

TEST(AtspiAccessibility, WithoutASessionBusReadsAreUnavailableAndDictationRefuses) {
  MainLoop loop;
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> error;
  auto port = makeAtspiAccessibility(loop.poster(), [&](std::string why) { error = why; });
  if (!saved.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(loop.runUntil([&] { return error.has_value(); }, 5.0));
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(readOnce(loop, port).outcome, FocusReading::Outcome::unavailable);

  for (const auto& unavailable : {port, makeUnavailableAccessibility(loop.poster())}) {
    LoopDictation dictation{loop, Dictation(Dictation::readFocusedElement(unavailable))};
    try {
      dictation.begin(Uuid::random());
      ADD_FAILURE() << "a desktop that cannot be read must not be typed into";
    } catch (const Dictation::DictationError& e) {
      EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::accessibility);
    }
  }
}

TEST(AtspiAccessibility, ReadsAndDictatesIntoARealGtkTextField) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  // "Hé😀 word": 8 scalars, 9 UTF-16 units; the caret at the end.
  const std::string initial = "H\u00E9\U0001F600 word";
  GtkDesk desk(initial);
  ASSERT_TRUE(desk.ready());
  auto& loop = desk.loop;
  const auto& port = desk.port;
  auto isEntry = [&](const FocusReading& r) {
    return r.element && !r.element->isSecure && r.element->text == initial &&
           r.element->selection == TextRangeUtf16{9, 0};
  };
  auto reading = readUntil(loop, port, isEntry);
  ASSERT_EQ(reading.outcome, FocusReading::Outcome::focused);
  ASSERT_TRUE(isEntry(reading)) << "role " << reading.element->role << ", text "
                                << reading.element->text.value_or("(none)") << ", selection "
                                << (reading.element->selection
                                        ? std::to_string(reading.element->selection->location) +
                                              "+" +
                                              std::to_string(reading.element->selection->length)
                                        : "(none)");
  EXPECT_TRUE(reading.element->role == "text" || reading.element->role == "entry")
      << reading.element->role;
  const AccessibleElementID entry = reading.element->id;
  EXPECT_FALSE(entry.busName.empty());
  EXPECT_TRUE(Dictation::followsWord(*reading.element));

  std::vector<std::pair<int, std::string>> typed;
  auto live = desk.dictation(&typed);
  auto& dictation = live.dictation;
  const Uuid session = Uuid::random();
  live.begin(session);
  ASSERT_TRUE(dictation.session());
  EXPECT_EQ(dictation.session()->element, entry);
  EXPECT_TRUE(dictation.session()->spaceBeforeFirstWord);
  EXPECT_EQ(live.update(session, 1, "hello", 0, false), Dictation::Outcome::applied);
  EXPECT_EQ(typed, (std::vector<std::pair<int, std::string>>{{0, " hello"}}));
  // Answered only once the field was read back holding it.
  EXPECT_EQ(live.update(session, 2, "hello w\u00F6rld", 5, false), Dictation::Outcome::applied);
  const std::string dictated = initial + " hello w\u00F6rld";
  EXPECT_EQ(textOf(readHolding(loop, port, dictated)), dictated)
      << "the field must hold exactly the dictated text";
  const std::size_t typedBeforePassword = typed.size();

  // The focus moves to the password entry: another element, and a secure one.
  desk.program->send("password");
  reading =
      readUntil(loop, port, [](const FocusReading& r) { return r.element && r.element->isSecure; });
  ASSERT_TRUE(reading.element && reading.element->isSecure);
  EXPECT_EQ(reading.element->role, "password text");
  EXPECT_NE(reading.element->id, entry);
  EXPECT_FALSE(reading.element->text) << "a password's text is never read";
  try {
    live.update(session, 3, "hello w\u00F6rld there", 5, false);
    ADD_FAILURE() << "typing into a password field must fail";
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::secureField);
  }
  EXPECT_EQ(typed.size(), typedBeforePassword);
  EXPECT_FALSE(dictation.session());

  // A hung application: the read gives up instead of waiting, and a session
  // starts without an element.
  desk.program->hang();
  EXPECT_EQ(readOnce(loop, port).outcome, FocusReading::Outcome::unreadable);
  live.begin(session);
  ASSERT_TRUE(dictation.session());
  EXPECT_FALSE(dictation.session()->element);
  desk.program->resume();
}

// The field is changed behind dictation's back between two updates (as by the
// user, or by an application that deletes differently): the next correction is
// not typed, and dictation stops with its sentence.
TEST(AtspiAccessibility, AFieldThatNoLongerHoldsWhatWasTypedStopsDictation) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("");
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "");
  ASSERT_EQ(textOf(field), "");
  std::vector<std::pair<int, std::string>> typed;
  auto live = desk.dictation(&typed);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  ASSERT_EQ(live.update(session, 1, "hello world", 0, false), Dictation::Outcome::applied);
  // Every keystroke has reached the field before the field is changed.
  ASSERT_TRUE(desk.holds("hello world"));
  desk.program->send("set hello wor");
  ASSERT_TRUE(readUntil(desk.loop, desk.port, [](const FocusReading& r) {
                return r.element && r.element->text == "hello wor";
              }).element);
  try {
    live.update(session, 2, "hello there", 0, false);
    ADD_FAILURE() << "a field that lost what is to be deleted must not be typed into";
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::unexpectedText);
    EXPECT_STREQ(e.what(), "Dictation stopped. Tap the mic to continue.");
  }
  EXPECT_EQ(typed.size(), 1u);
  EXPECT_FALSE(live.dictation.session());
  EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "hello wor")), "hello wor");
}

// The user types into the field, or moves its caret, between two revisions:
// the field can be read and holds something else than what dictation typed
// before its caret, so nothing more is typed, whether the next correction
// deletes or only adds.
TEST(AtspiAccessibility, TheUserEditingBetweenTwoRevisionsStopsDictation) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("");
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "");
  ASSERT_EQ(textOf(field), "");
  auto holds = [&](const std::string& text) { return desk.holds(text); };
  auto expectChanged = [](const std::function<void()>& dictate) {
    try {
      dictate();
      ADD_FAILURE() << "a field the user changed must not be typed into";
    } catch (const Dictation::DictationError& e) {
      EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::unexpectedText) << e.what();
    }
  };
  std::vector<std::pair<int, std::string>> typed;
  auto live = desk.dictation(&typed);

  SCOPED_TRACE("a key typed by the user after the dictated word");
  Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  ASSERT_EQ(live.update(session, 1, "hello", 0, false), Dictation::Outcome::applied);
  desk.input->replaceText(0, "X", 0);  // the user's own key press
  ASSERT_TRUE(holds("helloX"));
  expectChanged([&] { live.update(session, 2, "help", 0, false); });
  EXPECT_TRUE(holds("helloX"));

  SCOPED_TRACE("the caret moved to the start");
  desk.program->send("set ");
  ASSERT_TRUE(holds(""));
  session = Uuid::random();
  live.beginIn(session, field.element->id);
  ASSERT_EQ(live.update(session, 1, "hello world", 0, false), Dictation::Outcome::applied);
  // Every keystroke has reached the field before its caret moves.
  ASSERT_TRUE(holds("hello world"));
  desk.program->send("home");
  auto atStart = [](const FocusReading& r) {
    return r.element && r.element->text == "hello world" &&
           r.element->selection == TextRangeUtf16{0, 0};
  };
  ASSERT_TRUE(atStart(readUntil(desk.loop, desk.port, atStart)));
  expectChanged([&] { live.update(session, 2, "hello world again", 0, false); });
  EXPECT_TRUE(holds("hello world"));
  EXPECT_EQ(typed.size(), 2u);
}

// Reads that run out of time part way through (a bound of 8 ms)
// are unreadable or complete as far as the deletion rule goes: a focused
// reading always names its application's toolkit, so a correction is never
// counted with a guessed rule.
TEST(AtspiAccessibility, AReadThatRunsOutOfTimeNeverGuessesTheToolkit) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("abc", PIVRA_GTK_TEXT_FIELD, true, false);
  ASSERT_TRUE(desk.ready());
  desk.connect({}, 0.008, 0.008);
  int focused = 0;
  int unreadable = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Under load most reads may run out: there are many of them.
  while ((focused < 20 || unreadable < 5) && std::chrono::steady_clock::now() < until) {
    const auto reading = readOnce(desk.loop, desk.port);
    if (reading.outcome == FocusReading::Outcome::unreadable) ++unreadable;
    if (reading.outcome != FocusReading::Outcome::focused) continue;
    ++focused;
    EXPECT_EQ(backspaceRuleOfToolkit(reading.element->toolkit), BackspaceRule::pango)
        << "reading " << focused << ": \"" << reading.element->toolkit << "\"";
  }
  EXPECT_GT(focused, 0);
  std::printf("readings within 8 ms: %d focused, %d unreadable\n", focused, unreadable);
}

struct Revisions {
  const char* checks;
  std::vector<std::string> revisions;  // the last one is final
};

// Each revision replaces a cluster whose deletion differs between toolkits:
// canonically decomposable vowel signs and letters, viramas, Thai vowel signs,
// emoji modifiers.
std::vector<Revisions> complexScriptRevisions() {
  return {
      {"Tamil: a two-part vowel sign replaced",
       {"\u0B95\u0BCA\u0B9F\u0BC1", "\u0B95\u0BBE\u0B9F\u0BC1"}},
      {"Bengali: a two-part vowel sign replaced", {"\u09AC\u09CB\u09A8", "\u09AC\u09BE\u09A8"}},
      {"Malayalam: a two-part vowel sign replaced",
       {"\u0D15\u0D4A\u0D1F\u0D41", "\u0D15\u0D3E\u0D1F\u0D41"}},
      {"Arabic: a precomposed alef with madda replaced",
       {"\u0622\u0645\u0646", "\u0627\u0645\u0646"}},
      {"Thai: a word's end replaced",
       {"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A",
        "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E48\u0E30"}},
      {"Hindi: a conjunct replaced",
       {"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0928\u092E\u0938\u094D\u0915\u093E\u0930"}},
      {"emoji: a skin tone dropped", {"\U0001F44D\U0001F3FD", "\U0001F44D"}},
      {"Hindi: a word shortened",
       {"\u0927\u0928\u094D\u092F\u0935\u093E\u0926", "\u0927\u0928\u094D\u092F"}},
      {"emoji: a flag and a family replaced",
       {"hi \U0001F1EB\U0001F1F7", "hi \U0001F468\u200D\U0001F469\u200D\U0001F467 ok"}},
  };
}

// Dictates each row's revisions after the user's own text (in turn "hello,",
// after which dictation puts a space, and "hello "), into the field focused by
// `focus`, and checks after each that the field holds exactly the user's text
// and the revision: a correction that deletes too much eats the user's text.
// The field is `field` when known, else the first focused element none of
// `others` that shows the user's text; every row is dictated once that field
// has the focus and shows the user's text. Prints each row's result under
// `where`; returns the field.
AccessibleElementID dictateRevisions(GtkDesk& desk, const std::vector<Revisions>& rows,
                                     const std::function<void()>& focus,
                                     std::optional<AccessibleElementID> field,
                                     const std::vector<AccessibleElementID>& others,
                                     BackspaceRule rule, const char* where) {
  auto isField = [&](const FocusedElementInfo& e) {
    return field ? e.id == *field : std::find(others.begin(), others.end(), e.id) == others.end();
  };
  int exact = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.checks);
    const std::string user = r % 2 == 0 ? "hello," : "hello ";
    const std::string before = user == "hello," ? "hello, " : user;
    focus();
    desk.program->send("set " + user);
    auto ready = readUntil(desk.loop, desk.port, [&](const FocusReading& r) {
      return r.element && r.element->text == user && isField(*r.element);
    });
    EXPECT_TRUE(ready.element && ready.element->text == user && isField(*ready.element))
        << "outcome " << static_cast<int>(ready.outcome) << ", role "
        << (ready.element ? ready.element->role : "(none)") << ", text " << textOf(ready);
    if (!ready.element || ready.element->text != user || !isField(*ready.element)) break;
    field = ready.element->id;
    EXPECT_EQ(backspaceRuleOfToolkit(ready.element->toolkit), rule) << ready.element->toolkit;
    auto live = desk.dictation();
    const Uuid session = Uuid::random();
    live.beginIn(session, *field);
    if (::testing::Test::HasFatalFailure()) break;
    std::string got;
    for (std::size_t i = 0; i < row.revisions.size(); ++i) {
      const bool last = i + 1 == row.revisions.size();
      const auto& text = row.revisions[i];
      bool answered = true;
      try {
        live.update(session, static_cast<std::int64_t>(i + 1), text,
                    last ? static_cast<std::int64_t>(utf16Length(text)) : 0, last);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "revision " << i + 1 << ": " << e.what();
        answered = false;
      }
      // The keystrokes reach the field in the toolkit's own time: an answered
      // revision is read until the field shows it; after a refused one, what the
      // field shows is what there is.
      const auto reading =
          answered ? readHolding(desk.loop, desk.port, before + text, kTypingGuardSeconds)
                   : readUntil(desk.loop, desk.port, [&](const FocusReading& r) {
                       return r.element && r.element->text && isField(*r.element);
                     });
      const auto element = reading.element.value_or(FocusedElementInfo{});
      got = textOf(reading);
      EXPECT_EQ(got, before + text) << "revision " << i + 1;
      // The caret is read too (in UTF-16 units, whatever the application counts
      // in), so each correction was checked against the field.
      EXPECT_EQ(element.selection, (TextRangeUtf16{utf16Length(got), 0})) << "revision " << i + 1;
      if (got != before + text) break;
    }
    const bool ok = got == before + row.revisions.back();
    exact += ok ? 1 : 0;
    std::printf("revision table, %s: %s: %s\n", where, row.checks,
                ok ? "exact" : ("\"" + got + "\"").c_str());
  }
  std::printf("revision table, %s: %d of %zu exact\n", where, exact, rows.size());
  return field.value_or(AccessibleElementID{});
}

// Revisions in scripts whose clusters GTK deletes one character at a time
// (Thai, the Indic scripts), whole (decomposable vowel signs, emoji), or in
// parts (a consonant's vowel sign first): the field ends with exactly the
// user's text and the dictated text, in an entry and in a multi-line view.
TEST(AtspiAccessibility, RevisionsInComplexScriptsLeaveExactlyTheDictatedText) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("");
  ASSERT_TRUE(desk.ready());
  const auto first = readUntil(desk.loop, desk.port, [](const FocusReading& r) {
    return r.element && r.element->text == "";
  });
  ASSERT_TRUE(first.element && first.element->text == "");
  const AccessibleElementID entry = first.element->id;
  {
    SCOPED_TRACE("entry");
    dictateRevisions(
        desk, complexScriptRevisions(), [&] { desk.program->send("entry"); }, entry, {},
        BackspaceRule::pango, "GtkEntry");
  }
  SCOPED_TRACE("view");
  dictateRevisions(
      desk, complexScriptRevisions(), [&] { desk.program->send("view"); }, std::nullopt, {entry},
      BackspaceRule::pango, "GtkTextView");
}

// The same revisions in Qt's line edit, rich text edit and plain text edit: Qt
// deletes one Unicode scalar per BackSpace, whatever the script.
TEST(AtspiAccessibility, RevisionsInComplexScriptsLeaveExactlyTheDictatedTextInQt) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("", PIVRA_QT_TEXT_FIELD);
  ASSERT_TRUE(desk.ready());
  const auto first = readUntil(desk.loop, desk.port, [](const FocusReading& r) {
    return r.element && r.element->text == "";
  });
  ASSERT_TRUE(first.element && first.element->text == "");
  const AccessibleElementID entry = first.element->id;
  {
    SCOPED_TRACE("entry");
    dictateRevisions(
        desk, complexScriptRevisions(), [&] { desk.program->send("entry"); }, entry, {},
        BackspaceRule::scalar, "QLineEdit");
  }
  AccessibleElementID view;
  {
    SCOPED_TRACE("view");
    view = dictateRevisions(
        desk, complexScriptRevisions(), [&] { desk.program->send("view"); }, std::nullopt, {entry},
        BackspaceRule::scalar, "QTextEdit");
  }
  SCOPED_TRACE("plain");
  dictateRevisions(
      desk, complexScriptRevisions(), [&] { desk.program->send("plain"); }, std::nullopt,
      {entry, view}, BackspaceRule::scalar, "QPlainTextEdit");
}

// A Qt application already running when the program connects: its window's
// states come from the bus library's first look at it and Qt never updates them
// there, so they are asked afresh; a leading space goes after the user's text.
TEST(AtspiAccessibility, AQtFieldOfAnApplicationStartedBeforeTheProgramIsRead) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("abc", PIVRA_QT_TEXT_FIELD, true, false);
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(registersApplications(1)) << "the Qt application is on the bus first";
  desk.connect();
  auto isField = [](const FocusReading& r) { return r.element && r.element->text == "abc"; };
  const auto reading = readUntil(desk.loop, desk.port, isField);
  ASSERT_TRUE(isField(reading)) << "outcome " << static_cast<int>(reading.outcome);
  EXPECT_EQ(backspaceRuleOfToolkit(reading.element->toolkit), BackspaceRule::scalar);
  auto live = desk.dictation();
  const Uuid session = Uuid::random();
  live.beginIn(session, reading.element->id);
  EXPECT_EQ(live.update(session, 1, "hello", 5, true), Dictation::Outcome::finished);
  EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "abc hello")), "abc hello");
}

// The focus leaves a Qt field for another application's window in the middle of
// dictation: the next update stops with focusChanged and nothing reaches the new
// window. A Qt password field refuses dictation from the start and midway.
TEST(AtspiAccessibility, FocusLeavingAQtFieldStopsDictationAndAQtPasswordFieldIsRefused) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("abc", PIVRA_QT_TEXT_FIELD);
  ASSERT_TRUE(desk.ready());
  auto isField = [](const FocusReading& r) { return r.element && r.element->text == "abc"; };
  const auto field = readUntil(desk.loop, desk.port, isField);
  ASSERT_TRUE(isField(field));

  // The password field, focused at the start and then midway.
  std::vector<std::pair<int, std::string>> typed;
  auto live = desk.dictation(&typed);
  const Uuid session = Uuid::random();
  desk.program->send("password");
  auto isPassword = [](const FocusReading& r) { return r.element && r.element->isSecure; };
  ASSERT_TRUE(isPassword(readUntil(desk.loop, desk.port, isPassword)))
      << "a Qt password field is seen as one";
  expectDictationError([&] { live.begin(session); }, Dictation::DictationError::Kind::secureField,
                       "dictation must not begin in a password field");
  desk.program->send("entry");
  ASSERT_TRUE(isField(readUntil(desk.loop, desk.port, isField)));
  live.beginIn(session, field.element->id);
  EXPECT_EQ(live.update(session, 1, "one", 0, false), Dictation::Outcome::applied);
  desk.program->send("password");
  ASSERT_TRUE(isPassword(readUntil(desk.loop, desk.port, isPassword)));
  expectDictationError([&] { live.update(session, 2, "one secret", 0, false); },
                       Dictation::DictationError::Kind::secureField,
                       "a password field must not be typed into");
  EXPECT_EQ(typed.size(), 1u);

  // Another application's window takes the focus midway.
  desk.program->send("entry");
  auto isDictated = [](const FocusReading& r) { return r.element && r.element->text == "abc one"; };
  ASSERT_TRUE(isDictated(readUntil(desk.loop, desk.port, isDictated)));
  const Uuid second = Uuid::random();
  live.beginIn(second, field.element->id);
  EXPECT_EQ(live.update(second, 1, "two", 0, false), Dictation::Outcome::applied);
  // Every keystroke has reached the Qt field before the other window opens.
  ASSERT_TRUE(desk.holds("abc one two"));
  TextFieldProgram gtk(desk.server.name(), "gtk");
  auto isGtk = [](const FocusReading& r) { return r.element && r.element->text == "gtk"; };
  ASSERT_TRUE(isGtk(readUntil(desk.loop, desk.port, isGtk))) << "the GTK window has the focus";
  expectDictationError([&] { live.update(second, 2, "two three", 0, false); },
                       Dictation::DictationError::Kind::focusChanged,
                       "typing must stop when the focus moved to another application");
  EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "gtk")), "gtk");
}

// An unrelated application, ahead of the field's on the bus, stops answering
// (SIGSTOP): the reads still find the field, a GTK password entry among them,
// whether the X server names the focused window's process (that application
// is asked first) or not (an application that did not answer is asked last).
TEST(AtspiAccessibility, AStoppedApplicationAheadOnTheBusDoesNotBlindTheReads) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("abc", PIVRA_GTK_TEXT_FIELD, false, false);
  ASSERT_TRUE(desk.server.started());
  auto x11 = makeX11FocusedProcess(desk.server.name());
  auto named = std::make_shared<std::atomic<bool>>(false);
  desk.connect(
      [x11, named]() -> std::optional<int> { return named->load() ? x11() : std::nullopt; });
  TextFieldProgram unrelated(desk.server.name(), "unrelated");
  ASSERT_TRUE(registersApplications(1)) << "the unrelated application is first on the bus";
  desk.startField();
  ASSERT_TRUE(desk.ready());
  auto isField = [](const FocusReading& r) { return r.element && r.element->text == "abc"; };
  const auto field = readUntil(desk.loop, desk.port, isField);
  ASSERT_TRUE(isField(field));
  unrelated.hang();

  for (const bool name : {true, false}) {
    SCOPED_TRACE(name ? "the focused window's process named" : "no process named");
    named->store(name);
    const std::string user = name ? "abc" : "abc one";
    auto isUsers = [&](const FocusReading& r) {
      return r.element && r.element->text == user && !r.element->isSecure;
    };
    if (name) {
      // The stopped application is never asked: the very first read finds the field.
      ASSERT_TRUE(isUsers(readOnce(desk.loop, desk.port)));
    } else {
      // Without the process named, the first read after the stop may wait on the
      // stopped application; the reads after it do not.
      desk.program->send("entry");
      desk.program->send("set abc one");
      ASSERT_TRUE(isUsers(readUntil(desk.loop, desk.port, isUsers)));
      EXPECT_TRUE(isUsers(readOnce(desk.loop, desk.port)));
    }
    auto live = desk.dictation();
    const Uuid session = Uuid::random();
    live.beginIn(session, field.element->id);
    EXPECT_TRUE(live.dictation.session()->spaceBeforeFirstWord);
    EXPECT_EQ(live.update(session, 1, "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", 0, false),
              Dictation::Outcome::applied);
    EXPECT_EQ(live.update(session, 2, "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E34\u0E4C", 0, false),
              Dictation::Outcome::applied);
    const std::string dictated = user + " \u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E34\u0E4C";
    EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, dictated)), dictated);

    desk.program->send("password");
    auto isPassword = [](const FocusReading& r) { return r.element && r.element->isSecure; };
    ASSERT_TRUE(isPassword(readUntil(desk.loop, desk.port, isPassword)));
    try {
      live.update(session, 3, "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E34\u0E4C secret", 0, false);
      ADD_FAILURE() << "a password entry must not be typed into";
    } catch (const Dictation::DictationError& e) {
      EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::secureField) << e.what();
    }
    try {
      live.begin(Uuid::random());
      ADD_FAILURE() << "dictation must not begin in a password entry";
    } catch (const Dictation::DictationError& e) {
      EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::secureField) << e.what();
    }
  }
  unrelated.resume();
}

// An application that never answers its accessibility calls (stopped): its
// reads wait on the port's own thread, each bounded, and the loop keeps its time.
// Of five updates 100 ms apart none is typed: the first waits out its patience
// for a reading that shows the field and stops dictation, the others find no
// session.
TEST(AtspiAccessibility, AnApplicationThatNeverAnswersDoesNotHoldTheLoop) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("");
  ASSERT_TRUE(desk.ready());
  auto& loop = desk.loop;
  const auto field = readHolding(loop, desk.port, "");
  ASSERT_EQ(textOf(field), "");
  std::vector<std::pair<int, std::string>> typed;
  double typing = 0;
  auto turns = std::make_shared<ReadTurns>();
  auto live = desk.dictation(&typed, &typing, turns);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  desk.program->hang();
  *turns = {};  // from here on, each read waits on the stopped application
  // The keystrokes are only recorded from here on: what they cost is the input
  // layer's, and the stopped application would not see them anyway.
  live.dictation.typeCorrection = [&](int n, const std::string& text) {
    typed.emplace_back(n, text);
  };
  typed.clear();

  const auto delay = measureLoopDuringUpdates(
      loop, live.dictation, session, 5, typing,
      [](int revision, Dictation::Outcome outcome, std::exception_ptr error) {
        EXPECT_EQ(outcome, Dictation::Outcome::ignored);
        if (revision > 1) {
          EXPECT_FALSE(error) << "revision " << revision;
          return;
        }
        if (!error) {
          ADD_FAILURE() << "a field that cannot be read must not be typed into";
          return;
        }
        expectDictationError([&] { std::rethrow_exception(error); },
                             Dictation::DictationError::Kind::unexpectedText,
                             "a field that cannot be read must not be typed into");
      });
  EXPECT_TRUE(typed.empty());
  expectLoopNotHeld(*turns, delay, "five updates into a stopped application");
  desk.program->resume();
}

// The phone sends its end right behind its final update, before that update is
// answered: the end waits for it (its focus read, the typing, the read-back), so
// the field ends with every word dictated, after the user's own text, in a
// GtkEntry and then in a QLineEdit whose window opens on the same desk (the
// accessibility connection is made once per process).
TEST(AtspiAccessibility, AnEndRightBehindTheFinalUpdateLeavesEveryWordInTheField) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("hello, ");
  ASSERT_TRUE(desk.ready());
  std::optional<TextFieldProgram> qt;
  const std::pair<const char*, std::function<void()>> fields[] = {
      {"GtkEntry", [] {}},
      {"QLineEdit", [&] { qt.emplace(desk.server.name(), "hello, ", PIVRA_QT_TEXT_FIELD); }},
  };
  for (const auto& [name, open] : fields) {
    SCOPED_TRACE(name);
    open();
    // The GtkEntry already holds more by the time the Qt window opens: a read
    // that shows "hello, " is of the new field.
    const auto field = readHolding(desk.loop, desk.port, "hello, ");
    ASSERT_EQ(textOf(field), "hello, ");
    auto live = desk.dictation();
    const Uuid session = Uuid::random();
    live.beginIn(session, field.element->id);
    ASSERT_EQ(live.update(session, 1, "see you", 0, false), Dictation::Outcome::applied);

    // Shared with the answers, which may come after a hang was called.
    using Answer = std::optional<std::pair<Dictation::Outcome, std::exception_ptr>>;
    auto answer = std::make_shared<Answer>();
    auto ended = std::make_shared<std::optional<std::int64_t>>();
    live.dictation.applyUpdate(session, 2, "see you tomorrow", 16, true,
                               [answer](Dictation::Outcome outcome, std::exception_ptr error) {
                                 answer->emplace(outcome, error);
                               });
    live.dictation.endSessionInOrder(session, [ended](std::int64_t typed) { *ended = typed; });
    EXPECT_FALSE(answer->has_value()) << "the update reads the focus first";
    ASSERT_TRUE(desk.loop.runUntil([&] { return ended->has_value(); }, kHangGuardSeconds))
        << "the end was not answered";
    ASSERT_TRUE(answer->has_value()) << "the end came before the update's answer";
    EXPECT_FALSE((*answer)->second);
    EXPECT_EQ((*answer)->first, Dictation::Outcome::finished);
    EXPECT_EQ(**ended, 2) << "the end names the revision typed";
    EXPECT_FALSE(live.dictation.session());
    EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "hello, see you tomorrow")),
              "hello, see you tomorrow");
  }
}

}  // namespace
}  // namespace kiv
