// A Qt 6 window for the tests that read what a real toolkit receives: a line
// edit holding argv[1] with the caret at its end and the keyboard focus. One
// line on standard input acts: "focus?" answers "yes" on standard output once
// the line edit has the keyboard focus of an active window, else "no"; "print"
// writes its text as one line. The program ends when standard input closes.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit edit(argc > 1 ? QString::fromUtf8(argv[1]) : QString());
  edit.setWindowTitle("Pivra Qt text field");
  edit.resize(400, 40);
  edit.show();
  auto focus = [&edit] {
    edit.activateWindow();
    edit.setFocus();
    edit.end(false);
  };
  QTimer::singleShot(100, &edit, focus);
  std::string pending;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "focus?") {
        const bool focused = edit.isActiveWindow() && edit.hasFocus();
        if (!focused) focus();
        std::printf("%s\n", focused ? "yes" : "no");
      } else if (line == "print") {
        std::printf("%s\n", edit.text().toUtf8().constData());
      }
      std::fflush(stdout);
    }
  });
  return app.exec();
}
