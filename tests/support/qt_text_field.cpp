// A Qt 6 window for the accessibility tests, the Qt twin of gtk_text_field.c: a
// line edit holding argv[1] with the caret at its end and the keyboard focus, a
// password line edit, a rich text edit and a plain text edit below it. One line
// on standard input acts: "password", "entry", "view" or "plain" moves the
// focus; "clear" empties the three text fields; "set TEXT" puts TEXT into the
// focused field with the caret at its end; "focus?" answers "yes" on standard
// output once the line edit has the keyboard focus of an active window, else
// "no" (and asks for it again); "print" writes the line edit's text as one line.
// The program ends when standard input closes. With PIVRA_FIELD_KEY_DELAY_MS
// set, the line edit works that long on each key press, running the event loop
// with user input held back meanwhile (as an application keeps a progress
// display painted): Qt then takes in notices and answers pings while later
// keys wait. Started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, so
// it registers on the accessibility bus without a desktop asking for it.

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

// Works `ms` milliseconds on each key press of the object it watches.
class SlowKeys : public QObject {
 public:
  explicit SlowKeys(int ms) : ms_(ms) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    QElapsedTimer working;
    working.start();
    while (working.elapsed() < ms_)
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return false;
  }

 private:
  int ms_;
};

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("Pivra Qt text field");
  auto* layout = new QVBoxLayout(&window);
  auto* entry = new QLineEdit(QString::fromUtf8(argc > 1 ? argv[1] : ""), &window);
  auto* password = new QLineEdit(&window);
  password->setEchoMode(QLineEdit::Password);
  auto* view = new QTextEdit(&window);
  auto* plain = new QPlainTextEdit(&window);
  for (QWidget* field : std::initializer_list<QWidget*>{entry, password, view, plain}) {
    layout->addWidget(field);
  }
  const char* delay = std::getenv("PIVRA_FIELD_KEY_DELAY_MS");
  const int delayMs = delay ? std::atoi(delay) : 0;
  SlowKeys slowKeys(delayMs);
  if (delayMs > 0) entry->installEventFilter(&slowKeys);
  window.show();
  auto focusEntry = [&window, entry] {
    window.activateWindow();
    entry->setFocus();
    entry->end(false);
  };
  focusEntry();

  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
      QApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "entry" || line == "password" || line == "view" || line == "plain") {
        window.activateWindow();
        QWidget* target = line == "entry"      ? static_cast<QWidget*>(entry)
                          : line == "password" ? static_cast<QWidget*>(password)
                          : line == "view"     ? static_cast<QWidget*>(view)
                                               : static_cast<QWidget*>(plain);
        target->setFocus();
      } else if (line == "clear") {
        entry->clear();
        view->clear();
        plain->clear();
      } else if (line == "focus?") {
        const bool focused = entry->isActiveWindow() && entry->hasFocus();
        if (!focused) focusEntry();
        std::printf("%s\n", focused ? "yes" : "no");
        std::fflush(stdout);
      } else if (line == "print") {
        std::printf("%s\n", entry->text().toUtf8().constData());
        std::fflush(stdout);
      } else if (line.starts_with("set ")) {
        const QString text = QString::fromUtf8(line.substr(4));
        if (view->hasFocus()) {
          view->setPlainText(text);
          view->moveCursor(QTextCursor::End);
        } else if (plain->hasFocus()) {
          plain->setPlainText(text);
          plain->moveCursor(QTextCursor::End);
        } else {
          entry->setText(text);
          entry->end(false);
        }
      }
    }
  });
  return QApplication::exec();
}
