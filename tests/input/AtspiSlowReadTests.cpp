// Dictation into real GTK 3 and Qt 6 fields while accessibility reads run out of
// time or fail: an application on the bus that does not answer (stopped with
// SIGSTOP, as a hung one is) makes them do so every time, whatever the load.
// Each test dictates after the user's own text, on a desk of its own (an X
// server, a session bus and an accessibility bus), and waits for the fields'
// states, never for a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/TextRules.h"
#include "tests/input/AtspiDesk.h"
#include "tests/support/RecordingXClient.h"
// After GoogleTest and the recording client (Xlib's macros clash with GoogleTest).
#include <X11/Xatom.h>

namespace kiv {
namespace {

using namespace test;
using Kind = Dictation::DictationError::Kind;
using Typed = std::vector<std::pair<int, std::string>>;

// Each case runs in a process of its own, as CTest runs it: the accessibility
// library keeps one connection per process, to one desk's bus.
struct Toolkit {
  const char* name;
  const char* field;  // the field's program
  const char* other;  // an unrelated application's program
};
const Toolkit kToolkits[] = {
    {"GtkEntry", PIVRA_GTK_TEXT_FIELD, PIVRA_QT_TEXT_FIELD},
    {"QLineEdit", PIVRA_QT_TEXT_FIELD, PIVRA_GTK_TEXT_FIELD},
};
std::string nameOf(const ::testing::TestParamInfo<Toolkit>& info) {
  return info.param.name;
}

void PrintTo(const Toolkit& toolkit, std::ostream* out) {
  *out << toolkit.name;
}

class AtspiSlowReads : public ::testing::TestWithParam<Toolkit> {};

// Whether the program started first has put the focus on its own field, which
// shows `text` (read until it does): a program that did it later would take the
// focus from the field started after it.
bool hasFocusedItsField(GtkDesk& desk, const std::string& text) {
  return textOf(readHolding(desk.loop, desk.port, text)) == text;
}
INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiSlowReads, ::testing::ValuesIn(kToolkits), nameOf);

// Between two updates the keyboard focus moves to a window of another process
// that is on no accessibility bus (a terminal), while an unrelated application
// on the bus is stopped. The window system names the other process: dictation
// stops with the focus sentence before the bus is asked (where the stopped
// application would make the read run out of time), and no key reaches the new
// window.
TEST_P(AtspiSlowReads, AFocusInAWindowOfAnotherProcessStopsDictationWhileAnApplicationHangs) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  const Toolkit& toolkit = GetParam();
  GtkDesk desk("hello, ", toolkit.field, false, false);
  ASSERT_TRUE(desk.server.started());
  TextFieldProgram stopped(desk.server.name(), "unrelated", toolkit.other);
  ASSERT_TRUE(registersApplications(1)) << "the unrelated application is on the bus";
  desk.connect();
  ASSERT_TRUE(hasFocusedItsField(desk, "unrelated"));
  desk.startField();
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "hello, ");
  ASSERT_EQ(textOf(field), "hello, ");
  stopped.hang();

  Typed typed;
  auto live = desk.dictation(&typed);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  ASSERT_EQ(live.update(session, 1, "one", 0, false), Dictation::Outcome::applied);
  ASSERT_TRUE(desk.holds("hello, one"));

  // The terminal: a window of this process, which is on no bus, naming its
  // process as a terminal's window does.
  RecordingXClient terminal(desk.server.name());
  ASSERT_TRUE(terminal.ok());
  Window focus = None;
  int revert = 0;
  XGetInputFocus(terminal.display(), &focus, &revert);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(terminal.display(), focus, XInternAtom(terminal.display(), "_NET_WM_PID", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid),
                  1);
  XSync(terminal.display(), False);
  ASSERT_EQ(makeX11FocusedProcess(desk.server.name())(), getpid())
      << "the terminal's window has the keyboard focus";

  expectDictationError([&] { live.update(session, 2, "one two three", 0, false); },
                       Kind::focusChanged, "nothing may be typed into another process's window");
  EXPECT_FALSE(live.dictation.session());
  EXPECT_EQ(typed, (Typed{{0, "one"}}));
  // What reached the terminal, up to a key typed now: that key alone.
  desk.input->replaceText(0, "#", 0);
  const auto seen = terminal.read(
      [](const RecordedXEvent& e) { return e.type == KeyPress && e.keysym == XK_numbersign; },
      std::chrono::seconds(static_cast<int>(kHangGuardSeconds)));
  std::vector<std::uint32_t> pressed;
  for (const auto& e : seen) {
    if (e.type == KeyPress && !isModifierKeysym(e.keysym)) pressed.push_back(e.keysym);
  }
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{XK_numbersign}));
  stopped.resume();
}

// A stopped application makes the begin's read slow or run out of time, and
// the field reads fine afterwards: the first word comes after a space following
// the user's "hello,", and the revision of a Tamil vowel sign is deleted the way
// the field's toolkit deletes. `ahead`: the stopped application is ahead of the
// field's on the bus (the focused window's process not named), where one call
// waits out its bound and the read, bounded by a few calls, goes on to the
// field; else the field's own application is stopped while the begin reads, the
// read runs out, and the field is read before anything is typed.
void dictateAfterABeginThatRanOutOfTime(const Toolkit& toolkit, bool ahead) {
  const std::string first = "\u0B95\u0BCA\u0B9F\u0BC1";
  const std::string last = "\u0B95\u0BBE\u0B9F\u0BC1";
  GtkDesk desk("hello,", toolkit.field, false, false);
  ASSERT_TRUE(desk.server.started());
  std::optional<TextFieldProgram> unrelated;
  if (ahead) {
    unrelated.emplace(desk.server.name(), "unrelated", toolkit.other);
    ASSERT_TRUE(registersApplications(1)) << "the unrelated application is first on the bus";
    desk.connect([]() -> std::optional<int> { return std::nullopt; });
    ASSERT_TRUE(hasFocusedItsField(desk, "unrelated"));
  } else {
    desk.connect();
  }
  desk.startField();
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "hello,");
  ASSERT_EQ(textOf(field), "hello,");
  TextFieldProgram& stopped = ahead ? *unrelated : *desk.program;
  stopped.hang();

  auto live = desk.dictation();
  const Uuid session = Uuid::random();
  if (ahead) {
    // One call of the read waits out its bound on the stopped application; the
    // read goes on to the field's.
    live.beginIn(session, field.element->id);
  } else {
    live.begin(session);
    ASSERT_TRUE(live.dictation.session());
    ASSERT_FALSE(live.dictation.session()->element) << "the begin's read ran out of time";
    stopped.resume();
    ASSERT_TRUE(desk.holds("hello,")) << "the field answers again";
  }
  EXPECT_EQ(live.update(session, 1, first, 0, false), Dictation::Outcome::applied);
  EXPECT_EQ(live.update(session, 2, last, static_cast<std::int64_t>(utf16Length(last)), true),
            Dictation::Outcome::finished);
  EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "hello, " + last, kTypingGuardSeconds)),
            "hello, " + last);
  if (ahead) stopped.resume();
}
TEST_P(AtspiSlowReads, ABeginThatRanOutOfTimeOnAStoppedApplicationAheadStillPutsTheSpace) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  dictateAfterABeginThatRanOutOfTime(GetParam(), true);
}
TEST_P(AtspiSlowReads, ABeginThatRanOutOfTimeOnTheFieldsStoppedApplicationStillPutsTheSpace) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  dictateAfterABeginThatRanOutOfTime(GetParam(), false);
}

// The user types into the field between two revisions, and the field's
// application then stops answering for a while (a busy one does): the next
// correction waits for a reading that shows the field as dictation left it,
// none comes within its patience, and dictation stops with its sentence. The
// user's key stays where the user typed it.
TEST_P(AtspiSlowReads, AUserEditThatCannotBeReadIsNeverTypedOver) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("hello, ", GetParam().field);
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "hello, ");
  ASSERT_EQ(textOf(field), "hello, ");
  Typed typed;
  auto live = desk.dictation(&typed);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  ASSERT_EQ(live.update(session, 1, "hello world", 0, false), Dictation::Outcome::applied);
  ASSERT_TRUE(desk.holds("hello, hello world"));
  desk.input->replaceText(0, "X", 0);  // the user's own key press
  ASSERT_TRUE(desk.holds("hello, hello worldX"));
  desk.program->hang();

  expectDictationError([&] { live.update(session, 2, "hello word", 0, false); },
                       Kind::unexpectedText, "a field that cannot be read must not be typed into");
  desk.program->resume();
  EXPECT_FALSE(live.dictation.session());
  EXPECT_EQ(typed, (Typed{{0, "hello world"}}));
  EXPECT_EQ(textOf(readHolding(desk.loop, desk.port, "hello, hello worldX", kTypingGuardSeconds)),
            "hello, hello worldX");
}

}  // namespace
}  // namespace kiv
