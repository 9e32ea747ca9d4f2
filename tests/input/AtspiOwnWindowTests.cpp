// The program's own window on the accessibility bus. Whenever desktop
// accessibility is on (a screen reader or an on-screen keyboard asks for it), the
// program's Qt window registers there like any application's; here it is a Qt
// window of the test process itself. While the test's loop runs, Qt's event loop
// does not, so the window cannot answer a call into it, just as the program could
// not answer itself while it waited: the reads must skip it without asking.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/input/AtspiDesk.h"
#include "tests/support/RecordingXClient.h"

namespace kiv {
namespace {

using namespace test;

// Whether an application of this process is registered on the accessibility bus
// (the registry's own list, asked over a connection of the test's own).
bool registeredOnTheBus() {
  QDBusMessage address =
      QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  QDBusReply<QString> reply = QDBusConnection::sessionBus().call(address, QDBus::Block, 1000);
  if (!reply.isValid()) return false;
  auto bus = QDBusConnection::connectToBus(reply.value(), "pivra-test-a11y");
  QDBusMessage children =
      QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                     "org.a11y.atspi.Accessible", "GetChildren");
  QDBusMessage answer = bus.call(children, QDBus::Block, 1000);
  bool found = false;
  if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
    const auto argument = answer.arguments().at(0).value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd() && !found) {
      QString name;
      QDBusObjectPath path;
      argument.beginStructure();
      argument >> name >> path;
      argument.endStructure();
      QDBusReply<uint> pid = bus.interface()->servicePid(name);
      found = pid.isValid() && pid.value() == static_cast<uint>(getpid());
    }
    argument.endArray();
  }
  QDBusConnection::disconnectFromBus("pivra-test-a11y");
  return found;
}

// The program's own Qt window (a line edit in it) on the desk's server and on
// its accessibility bus, whatever the desktop's setting.
struct OwnWindow {
  std::string display;
  int argc = 3;
  char name[12] = "tests_input";
  char displayOption[9] = "-display";
  char* argv[4] = {name, displayOption, nullptr, nullptr};
  std::optional<QApplication> application;
  std::optional<QWidget> window;
  QLineEdit* edit = nullptr;

  explicit OwnWindow(const std::string& server) : display(server) {
    // Set before any thread starts.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // As the program runs Qt: the reader's library serves application
    // connections on the default GLib context, which Qt must not dispatch.
    setenv("QT_NO_GLIB", "1", 1);
    argv[2] = display.data();
    application.emplace(argc, argv);
    window.emplace();
    auto* layout = new QVBoxLayout(&*window);
    edit = new QLineEdit(&*window);
    layout->addWidget(edit);
    window->show();
  }
  // Whether it registered on the bus within ten seconds.
  bool registered() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
      if (registeredOnTheBus()) return true;
    }
    return false;
  }
  // Takes the keyboard focus (as a click would; there is no window manager to
  // ask); true once Qt knows it has it.
  bool takeFocus() {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XSetInputFocus(x, static_cast<Window>(window->winId()), RevertToParent, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    edit->setFocus();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
      if (QGuiApplication::focusWindow()) return true;
    }
    return false;
  }
};

TEST(AtspiAccessibility, TheProgramsOwnWindowIsSkippedAndFocusMovingAwayStopsDictation) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  // The field's program starts once the own window is registered, so every read
  // meets the own window first among the bus's applications.
  GtkDesk desk("", PIVRA_GTK_TEXT_FIELD, false);
  ASSERT_TRUE(desk.server.started());
  auto& loop = desk.loop;
  std::string display = desk.server.name();
  OwnWindow own(display);
  ASSERT_TRUE(own.registered()) << "the Qt window did not register on the accessibility bus";
  // From here on Qt's loop does not run: a call into this process goes unanswered.
  desk.startField();
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(loop, desk.port, "");
  ASSERT_EQ(textOf(field), "");
  double typing = 0;
  auto turns = std::make_shared<ReadTurns>();
  auto live = desk.dictation(nullptr, &typing, turns);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  *turns = {};

  // Five updates 100 ms apart, each answered once the field was read back.
  const auto delay = measureLoopDuringUpdates(loop, live.dictation, session, 5, typing);
  expectLoopNotHeld(*turns, delay, "five updates with the own window on the bus");
  EXPECT_EQ(textOf(readHolding(loop, desk.port, "one more more more more")),
            "one more more more more");

  // Another window takes the keyboard focus: one on no accessibility bus, like a
  // terminal or an xev window.
  RecordingXClient other(display);
  ASSERT_TRUE(other.ok());
  const auto away = readUntil(loop, desk.port, [](const FocusReading& r) {
    return r.outcome == FocusReading::Outcome::nothing;
  });
  EXPECT_EQ(away.outcome, FocusReading::Outcome::nothing)
      << "the field's window is no longer active, and the own window is not asked";
  try {
    live.update(session, 6, "one more more more more two", 0, false);
    ADD_FAILURE() << "typing must stop when the focus moved to another window";
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), Dictation::DictationError::Kind::focusChanged);
    EXPECT_STREQ(e.what(),
                 "Dictation stopped because the focus on this computer moved to another field.");
  }
  XSync(other.display(), False);
  const auto seen = other.read([](const RecordedXEvent& event) { return event.type == KeyPress; },
                               std::chrono::milliseconds(300));
  for (const auto& event : seen) EXPECT_NE(event.type, KeyPress) << "typed into the other window";
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

using namespace test;

// The program's own window takes the keyboard focus: the program knows it
// without asking the bus (which it never asks about itself), and dictation
// never types there, neither midway through nor from the start.
TEST(AtspiAccessibility, TheProgramsOwnFocusedWindowIsNeverTypedInto) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  GtkDesk desk("", PIVRA_GTK_TEXT_FIELD, false);
  ASSERT_TRUE(desk.server.started());
  OwnWindow own(desk.server.name());
  ASSERT_TRUE(own.registered());
  desk.port.ownWindowFocused = [] { return QGuiApplication::focusWindow() != nullptr; };
  desk.startField();
  ASSERT_TRUE(desk.ready());
  const auto field = readHolding(desk.loop, desk.port, "");
  ASSERT_EQ(textOf(field), "");
  std::vector<std::pair<int, std::string>> typed;
  auto live = desk.dictation(&typed);
  const Uuid session = Uuid::random();
  live.beginIn(session, field.element->id);
  EXPECT_EQ(live.update(session, 1, "hello", 0, false), Dictation::Outcome::applied);

  ASSERT_TRUE(own.takeFocus());
  expectDictationError([&] { live.update(session, 2, "hello there", 0, false); },
                       Dictation::DictationError::Kind::focusChanged,
                       "the own window must not be typed into");
  expectDictationError(
      [&] {
        live.begin(Uuid::random());
        live.update(live.dictation.session()->id, 1, "hello there", 0, false);
      },
      Dictation::DictationError::Kind::ownWindow, "dictation must not begin in the own window");
  EXPECT_STREQ(Dictation::DictationError(Dictation::DictationError::Kind::ownWindow).what(),
               "Dictation doesn\u2019t type into the Pivra Companion window.");
  EXPECT_EQ(typed, (std::vector<std::pair<int, std::string>>{{0, "hello"}}));
  QApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(own.edit->text().toStdString(), "");
}

}  // namespace
}  // namespace kiv
