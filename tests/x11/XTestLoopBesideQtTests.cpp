// The loop's pace while a long text of distinct characters goes out, with a Qt
// window of the same process on the same X server, as in the program: Qt's
// event loop drives the main loop (through its epoll fd), so every round trip
// Qt makes for an event the text causes on that server (a property change on
// the root window, a keymap change) is time the loop does not run.

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/shell/LentKeyNoticeFilter.h"
#include "input/InputController.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/input/XTestEventPort.h"
#include "tests/support/DistinctCjk.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest and Qt: included last.
#include "tests/support/RecordingXClient.h"

namespace kiv {
namespace {

// Counts the keymap notices that reach Qt's own handling (installed before the
// program's filter, so it sees what that filter lets through): Qt reloads its
// whole keymap for each XKB map notice.
class KeymapNoticeCounter : public QAbstractNativeEventFilter {
 public:
  explicit KeymapNoticeCounter(const LentKeycodes& lent) : lent_(lent) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != QByteArrayLiteral("xcb_generic_event_t")) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    const int kind = bytes[0] & 0x7f;
    if (kind == 34 /* MappingNotify */ || (kind == lent_.xkbEventBase() && bytes[1] == 1))
      ++notices;
    return false;
  }
  int notices = 0;

 private:
  const LentKeycodes& lent_;
};

// A private Xvfb and a Qt application on it with the xcb platform, as the program runs.
struct QtOnPrivateServer {
  explicit QtOnPrivateServer(const char* size) : server(size) {
    if (!server.started()) return;
    environment.set("DISPLAY", server.name());
    environment.set("QT_QPA_PLATFORM", "xcb");
    environment.set("QT_ACCESSIBILITY", "0");
    application.emplace(argc, argv);
  }
  test::PrivateXvfb server;
  test::ScopedEnvironment environment;
  int argc = 1;
  char program[10] = "tests_x11";
  char* argv[2] = {program, nullptr};
  std::optional<QApplication> application;
};

TEST(XTestEventPortBesideQt, TheLoopKeepsItsPaceWhileDistinctCharactersAreTyped) {
  SKIP_WITHOUT_X_SERVER();
  QtOnPrivateServer qt("1280x800x24");
  ASSERT_TRUE(qt.application) << "no Xvfb";
  QApplication& application = *qt.application;
  const test::PrivateXvfb& server = qt.server;
  QLineEdit window;  // the program's own window
  window.show();

  test::RecordingXClient client(server.name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  // Every write of the keyboard record reaches every client of the display as
  // a property change of the root window (Qt's own connection answers some
  // with a round trip on the loop's thread): counted here.
  auto watcherConnection =
      std::get<std::unique_ptr<X11Connection>>(X11Connection::open(server.name()));
  Display* watcher = watcherConnection->display();
  const Atom recordAtom = XInternAtom(watcher, "_PIVRA_COMPANION_KEYBOARD", False);
  XSelectInput(watcher, DefaultRootWindow(watcher), PropertyChangeMask);
  XSync(watcher, False);
  MainLoop loop;
  QSocketNotifier notifier(loop.fd(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&loop] { loop.dispatchReady(); });
  auto lent = std::make_shared<LentKeycodes>();
  auto made =
      XTestEventPort::create({server.name(), XTestEventPort::Options{}.holdoff, 30, &loop, lent});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(made));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  // Qt calls the filter installed last first: the program's, then the counter.
  KeymapNoticeCounter reachingQt(*lent);
  application.installNativeEventFilter(&reachingQt);
  LentKeyNoticeFilter lentKeyNotices(lent);
  application.installNativeEventFilter(&lentKeyNotices);
  InputController::Ports ports;
  ports.events = xtest->port();
  ports.displayBounds = [](std::uint32_t) { return std::optional(InputRect{0, 0, 1280, 800}); };
  ports.clock = [&loop] { return loop.uptime(); };
  InputController controller(std::move(ports));

  const std::string text = test::distinctCjk(400);
  std::atomic<bool> read{false};
  std::string received;
  std::thread reader([&] {
    received = client.readText(text, std::chrono::milliseconds(200), std::chrono::seconds(60));
    read = true;
  });
  // A phone's ping every 10 ms stands for its messages: how late each is served.
  std::vector<double> delays;
  double last = loop.uptime();
  auto ticker = loop.every(0.01, [&] {
    const double now = loop.uptime();
    delays.push_back(std::max(0.0, now - last - 0.01));
    last = now;
  });
  const double start = loop.uptime();
  controller.perform(KivInput{KivInput::Text{text, false}}, 1, 0, false, std::nullopt);
  QEventLoop events;
  QTimer done;
  QObject::connect(&done, &QTimer::timeout, [&] {
    if (read || loop.uptime() - start > 90) events.quit();
  });
  done.start(20);
  events.exec();
  const double duration = loop.uptime() - start;
  reader.join();
  ticker.cancel();
  EXPECT_EQ(received, text);
  int recordWrites = 0;
  XSync(watcher, False);
  while (XPending(watcher)) {
    XEvent event;
    XNextEvent(watcher, &event);
    if (event.type == PropertyNotify && event.xproperty.atom == recordAtom) ++recordWrites;
  }
  std::printf("the keyboard record was written %d times\n", recordWrites);
  std::printf("keymap notices: %d reached Qt, %d let pass by\n", reachingQt.notices,
              lentKeyNotices.dropped());
  // One notice per spare bound, hundreds in all, each a keymap reload of Qt's
  // on the loop's thread: none reaches Qt while its window lacks the focus.
  EXPECT_GT(lentKeyNotices.dropped(), 100);
  EXPECT_LE(reachingQt.notices, 5);
  // Once per spare as it is first bound, and once as it is restored (about 19
  // spares): never once per character.
  EXPECT_LE(recordWrites, 60);
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  const double p99 = delays[delays.size() * 99 / 100];
  std::printf(
      "beside a Qt window: the text took %.1f s; the loop's worst delay %.3f s, "
      "99th percentile %.3f s\n",
      duration, delays.back(), p99);
  // Printed, not bounded: a loaded machine delays the timer as much as the
  // program could. What held the loop up at every character (a keymap reload
  // of Qt's per spare bound, a record write per character) is counted above.
}

// Remote keys never go to the program's own windows, so a notice for lent
// keycodes alone is no reason for Qt to reload its keymap, even while one of
// them has the focus (a text typed meanwhile made one reload per character).
TEST(LentKeyNoticeFilter, DropsLentKeyNoticesWhicheverWindowHasTheFocus) {
  SKIP_WITHOUT_X_SERVER();
  QtOnPrivateServer qt("640x480x24");
  ASSERT_TRUE(qt.application) << "no Xvfb";
  auto lent = std::make_shared<LentKeycodes>();
  lent->add(200);
  LentKeyNoticeFilter filter(lent);
  // A core MappingNotify for keycode 200 alone, in its wire form.
  std::uint8_t notice[32] = {34, 0, 0, 0, 1 /* keyboard */, 200, 1};
  const QByteArray type = QByteArrayLiteral("xcb_generic_event_t");
  EXPECT_TRUE(filter.nativeEventFilter(type, notice, nullptr));

  QLineEdit window;
  window.show();
  window.activateWindow();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!QGuiApplication::focusWindow() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(QGuiApplication::focusWindow());
  EXPECT_TRUE(filter.nativeEventFilter(type, notice, nullptr));
  EXPECT_EQ(filter.dropped(), 2);
  // A notice for a key of the layout still reaches Qt.
  std::uint8_t layoutNotice[32] = {34, 0, 0, 0, 1, 38, 1};
  EXPECT_FALSE(filter.nativeEventFilter(type, layoutNotice, nullptr));
}

}  // namespace
}  // namespace kiv
