// The shell's tests run offscreen in one QApplication. With
// PIVRA_APPSHELL_CHILD=tray the binary is instead the tray host test's child:
// on the DISPLAY it is given, where trayer hosts the tray, it runs the shell
// through a close and a reopen and exits 0 when all went as expected.

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/shell/QtApplication.h"
#include "tests/appshell/ShellFixture.h"

namespace {

using namespace kiv;

int failures = 0;
void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!ok) ++failures;
}

int runTrayChild(int argc, char** argv) {
  QApplication app(argc, argv);
  check(QGuiApplication::platformName() == "xcb", "runs on X11");
  // trayer may still be starting.
  check(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000),
        "a tray host is there");
  {
    test::ShellFixture f;
    // The real answer, not a stand-in.
    auto options = f.options();
    options.trayAvailable = nullptr;
    f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
    f.app->start();
    check(f.app->tray().isVisible(), "the tray icon is shown");
    check(QTest::qWaitForWindowExposed(f.app->window(), 10000), "the window is shown");
    check(QTest::qWaitFor([&] { return f.app->tray().geometry().isValid(); }, 10000),
          "the tray host embeds the icon");
    f.app->menu().sharingItem()->trigger();
    test::settle(f.sim.loop);
    check(f.model->isSharing(), "sharing runs");

    QPointer<QMainWindow> first = f.app->window();
    first->close();
    test::settle(f.sim.loop);
    QTest::qWait(50);
    check(first.isNull(), "the closed window is deleted");
    check(f.terminated == 0, "closing the window quits nothing with a tray host");
    check(f.model->isSharing(), "sharing goes on");

    f.model->setStatus("Changed while the window was closed.");
    test::settle(f.sim.loop);
    f.app->menu().openItem()->trigger();
    test::settle(f.sim.loop);
    check(f.app->window() && f.app->windowsMade() == 2, "Open Pivra Companion makes a new window");
    check(f.app->window() && QTest::qWaitForWindowExposed(f.app->window(), 10000),
          "the new window is shown");
    check(f.statusShownInWindow() == "Changed while the window was closed.",
          "the new window shows the running state");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv("PIVRA_APPSHELL_CHILD");
      child && std::string(child) == "tray") {
    return runTrayChild(argc, argv);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // As the program makes it (ShellPlatformTests checks what that gives).
  auto app = makeQtApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
