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
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <string>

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

TEST(AtspiAccessibility, TheProgramsOwnWindowIsSkippedAndFocusMovingAwayStopsDictation) {
  SKIP_WITHOUT_X_SERVER();
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session";
  // Set before any thread starts.
  setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The field's program starts once the own window is registered, so every read
  // meets the own window first among the bus's applications.
  GtkDesk desk("", PIVRA_GTK_TEXT_FIELD, false);
  ASSERT_TRUE(desk.server.started());
  auto& loop = desk.loop;

  // The own window, on the same server, on the bus whatever the desktop's setting.
  std::string display = desk.server.name();
  static char name[] = "tests_input";
  static char displayOption[] = "-display";
  char* argv[] = {name, displayOption, display.data(), nullptr};
  int argc = 3;
  QApplication application(argc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLineEdit(&window));
  window.show();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool registered = false;
  while (!registered && std::chrono::steady_clock::now() < until) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    registered = registeredOnTheBus();
  }
  ASSERT_TRUE(registered) << "the Qt window did not register on the accessibility bus";
  // From here on Qt's loop does not run: a call into this process goes unanswered.
  desk.startField();
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(readUntil(loop, desk.port, [](const FocusReading& r) {
                return r.element && r.element->text == "";
              }).element);
  double typing = 0;
  auto live = desk.dictation(nullptr, &typing);
  const Uuid session = Uuid::random();
  live.begin(session);
  ASSERT_TRUE(live.dictation.session() && live.dictation.session()->element);

  // Five updates 100 ms apart, each answered once the field was read back.
  const auto delay = measureLoopDuringUpdates(loop, live.dictation, session, 5, typing);
  expectLoopNotHeld(delay, "five updates with the own window on the bus");
  EXPECT_EQ(readOnce(loop, desk.port).element.value_or(FocusedElementInfo{}).text,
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
