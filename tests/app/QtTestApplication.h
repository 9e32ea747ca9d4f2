#pragma once

// The one QApplication of the app tests. It runs on the X server that
// scripts/test exports (DISPLAY) and on the offscreen platform where there is
// none; QT_QPA_PLATFORM, when set, decides. Made on first use and kept until
// the process ends.

#include <QApplication>
#include <cstdlib>
#include <string>

namespace kiv::test {

inline QApplication& qtApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  if (!platform || !*platform) {
    setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1);
  }
  static int argc = 1;
  static char name[] = "tests_app";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

// True when the application runs on an X server (the clipboard can be owned).
inline bool onX11() {
  return QGuiApplication::platformName() == QStringLiteral("xcb");
}

}  // namespace kiv::test
