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

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "input/BackspaceRule.h"
#include "input/InputController.h"
#include "input/LiveDictationController.h"
#include "platform/a11y/TextOffsets.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/XTestEventPort.h"
#include "protocol/TextRules.h"
#include "tests/support/X11TestServer.h"

extern char** environ;

// Calls that timed out against a stopped application leave their pending-call
// records inside the bus library at exit; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libatspi.so\n";
}
// GLib, GIO and fontconfig synchronise their own threads in ways ThreadSanitizer
// cannot see (they are not built with it); races reported inside them are theirs.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libfontconfig.so\n"
         "race:libgobject-2.0.so\nrace:libatspi.so\nrace:libdbus-1.so\n"
         "deadlock:libdbus-1.so\n";
}

namespace kiv {
namespace {

using Dictation = LiveDictationController;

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

TEST(AtspiAccessibility, WithoutASessionBusTheFactoryFailsAndDictationRefuses) {
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto made = makeAtspiAccessibility();
  if (!saved.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(made.port);
  EXPECT_FALSE(made.error.empty());

  Dictation dictation(Dictation::readFocusedElement(makeUnavailableAccessibility()));
  try {
    dictation.beginSession(Uuid::random());
    ADD_FAILURE() << "a desktop that cannot be read must not be typed into";
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::accessibility);
  }
}

// The GTK program, fed commands on its standard input; ended by its process id.
class TextFieldProgram {
 public:
  TextFieldProgram(const std::string& display, const std::string& text) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("NO_AT_BRIDGE=") || entry.starts_with("DISPLAY=")) continue;
      env.emplace_back(entry);
    }
    env.emplace_back("DISPLAY=" + display);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    env.emplace_back("TSAN_OPTIONS=report_bugs=0");  // GTK's own threads are not ours to judge
    env.emplace_back("GDK_BACKEND=x11");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = PIVRA_GTK_TEXT_FIELD;
    std::vector<char*> argv{program.data(), const_cast<char*>(text.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
  }
  ~TextFieldProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Stops the program as a hung application would be: it answers nothing.
  void hang() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Reads until `wanted` holds or ten seconds pass (the program needs time to start
// and to move its focus); returns the last reading.
FocusReading readUntil(const AccessibilityPort& port,
                       const std::function<bool(const FocusReading&)>& wanted) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  FocusReading reading;
  while (std::chrono::steady_clock::now() < until) {
    reading = port.focusedElement();
    if (wanted(reading)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return reading;
}

TEST(AtspiAccessibility, ReadsAndDictatesIntoARealGtkTextField) {
  SKIP_WITHOUT_X_SERVER();
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    const char* reason = "no D-Bus session: run the tests under dbus-run-session (scripts/test)";
    if (test::underCi()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  auto made = makeAtspiAccessibility();
  ASSERT_TRUE(made.port) << made.error;
  const AccessibilityPort port = *made.port;

  // "Hé😀 word": 8 scalars, 9 UTF-16 units; the caret at the end.
  const std::string initial = "H\u00E9\U0001F600 word";
  // A server of its own: no other test's window or typing can take the focus.
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started());
  TextFieldProgram program(server.name(), initial);
  ASSERT_TRUE(program.started());
  auto isEntry = [&](const FocusReading& r) {
    return r.element && !r.element->isSecure && r.element->text == initial &&
           r.element->selection == TextRangeUtf16{9, 0};
  };
  auto reading = readUntil(port, isEntry);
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

  // The corrections are typed for real, through XTest on the field's own server.
  auto madeEvents = XTestEventPort::create({.displayName = server.name()});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(madeEvents));
  auto events = std::move(std::get<std::unique_ptr<XTestEventPort>>(madeEvents));
  InputController::Ports inputPorts;
  inputPorts.events = events->port();
  inputPorts.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 640, 480}; };
  inputPorts.clock = [] { return 0.0; };
  InputController input(std::move(inputPorts));

  std::vector<std::pair<int, std::string>> typed;
  Dictation dictation(Dictation::readFocusedElement(port));
  dictation.typeCorrection = [&](int n, const std::string& text) {
    typed.emplace_back(n, text);
    input.replaceText(n, text, 0);
  };
  const Uuid session = Uuid::random();
  dictation.beginSession(session);
  ASSERT_TRUE(dictation.session());
  EXPECT_EQ(dictation.session()->element, entry);
  EXPECT_TRUE(dictation.session()->spaceBeforeFirstWord);
  EXPECT_EQ(dictation.applyUpdate(session, 1, "hello", 0, false), Dictation::Outcome::applied);
  EXPECT_EQ(typed, (std::vector<std::pair<int, std::string>>{{0, " hello"}}));
  EXPECT_EQ(dictation.applyUpdate(session, 2, "hello w\u00F6rld", 5, false),
            Dictation::Outcome::applied);
  const std::string dictated = initial + " hello w\u00F6rld";
  reading = readUntil(
      port, [&](const FocusReading& r) { return r.element && r.element->text == dictated; });
  ASSERT_TRUE(reading.element);
  EXPECT_EQ(reading.element->text, dictated) << "the field must hold exactly the dictated text";
  const std::size_t typedBeforePassword = typed.size();

  // The focus moves to the password entry: another element, and a secure one.
  program.send("password");
  reading = readUntil(port, [](const FocusReading& r) { return r.element && r.element->isSecure; });
  ASSERT_TRUE(reading.element && reading.element->isSecure);
  EXPECT_EQ(reading.element->role, "password text");
  EXPECT_NE(reading.element->id, entry);
  EXPECT_FALSE(reading.element->text) << "a password's text is never read";
  try {
    dictation.applyUpdate(session, 3, "hello w\u00F6rld there", 5, false);
    ADD_FAILURE() << "typing into a password field must fail";
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::secureField);
  }
  EXPECT_EQ(typed.size(), typedBeforePassword);
  EXPECT_FALSE(dictation.session());

  // A hung application: the read gives up instead of waiting, and a session
  // starts without an element.
  program.hang();
  EXPECT_EQ(port.focusedElement().outcome, FocusReading::Outcome::unreadable);
  dictation.beginSession(session);
  ASSERT_TRUE(dictation.session());
  EXPECT_FALSE(dictation.session()->element);
  program.resume();
}

// Revisions in scripts whose clusters GTK deletes one character at a time
// (Thai, the Indic scripts), and in emoji, which it deletes whole: the field
// ends with exactly the dictated text, in an entry and in a multi-line view.
TEST(AtspiAccessibility, RevisionsInComplexScriptsLeaveExactlyTheDictatedText) {
  SKIP_WITHOUT_X_SERVER();
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    const char* reason = "no D-Bus session: run the tests under dbus-run-session (scripts/test)";
    if (test::underCi()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  auto made = makeAtspiAccessibility();
  ASSERT_TRUE(made.port) << made.error;
  const AccessibilityPort port = *made.port;
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started());
  TextFieldProgram program(server.name(), "");
  ASSERT_TRUE(program.started());
  // Typing needs the loop: a text that needs more spare keys than are free goes
  // on once they are.
  MainLoop loop;
  auto madeEvents = XTestEventPort::create({.displayName = server.name(), .loop = &loop});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(madeEvents));
  auto events = std::move(std::get<std::unique_ptr<XTestEventPort>>(madeEvents));
  InputController::Ports inputPorts;
  inputPorts.events = events->port();
  inputPorts.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 640, 480}; };
  inputPorts.clock = [] { return 0.0; };
  InputController input(std::move(inputPorts));

  struct Row {
    const char* checks;
    std::vector<std::string> revisions;  // the last one is final
  };
  const std::vector<Row> rows = {
      {"Thai: a vowel sign replaced, then a longer final",
       {"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E34\u0E4C",
        "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A"}},
      {"Thai: a word's end replaced",
       {"\u0E02\u0E2D\u0E1A\u0E04\u0E38\u0E13", "\u0E02\u0E2D\u0E1A\u0E43\u0E08"}},
      {"Hindi: a conjunct replaced, then a new word",
       {"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0928\u092E\u0938\u094D\u0915\u093E\u0930",
        "\u0915\u094D\u0937\u092E\u093E"}},
      {"Hindi: a word shortened",
       {"\u0927\u0928\u094D\u092F\u0935\u093E\u0926", "\u0927\u0928\u094D\u092F"}},
      {"Tamil: a two-part vowel sign replaced",
       {"\u0B95\u0BCA\u0B9F\u0BC1", "\u0B95\u0BBE\u0B9F\u0BC1"}},
      {"Bengali: a word shortened",
       {"\u09A7\u09A8\u09CD\u09AF\u09AC\u09BE\u09A6", "\u09A7\u09A8\u09CD\u09AF"}},
      {"emoji: a flag and a family replaced",
       {"hi \U0001F1EB\U0001F1F7", "hi \U0001F468\u200D\U0001F469\u200D\U0001F467 ok"}},
  };
  const auto first =
      readUntil(port, [](const FocusReading& r) { return r.element && r.element->text == ""; });
  ASSERT_TRUE(first.element && first.element->text == "");
  const AccessibleElementID entry = first.element->id;
  for (const char* field : {"entry", "view"}) {
    const bool inEntry = std::string(field) == "entry";
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(field) + ": " + row.checks);
      program.send(field);
      program.send("clear");
      auto ready = readUntil(port, [&](const FocusReading& r) {
        return r.element && r.element->text == "" && (r.element->id == entry) == inEntry;
      });
      ASSERT_TRUE(ready.element && ready.element->text == "" &&
                  (ready.element->id == entry) == inEntry);
      EXPECT_EQ(backspaceRuleOfToolkit(ready.element->toolkit), BackspaceRule::pango)
          << ready.element->toolkit;
      Dictation dictation(Dictation::readFocusedElement(port));
      dictation.typeCorrection = [&](int n, const std::string& text) {
        input.replaceText(n, text, 0);
      };
      const Uuid session = Uuid::random();
      dictation.beginSession(session);
      for (std::size_t i = 0; i < row.revisions.size(); ++i) {
        const bool last = i + 1 == row.revisions.size();
        const auto& text = row.revisions[i];
        dictation.applyUpdate(session, static_cast<std::int64_t>(i + 1), text,
                              last ? static_cast<std::int64_t>(utf16Length(text)) : 0, last);
        FocusReading reading;
        loop.runUntil(
            [&] {
              reading = port.focusedElement();
              return reading.element && reading.element->text == text;
            },
            10.0);
        ASSERT_TRUE(reading.element);
        ASSERT_EQ(reading.element->text, text) << "revision " << i + 1;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
