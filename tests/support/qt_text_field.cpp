// A Qt 6 window for the accessibility tests, the Qt twin of gtk_text_field.c: a
// line edit holding argv[1] with the caret at its end and the keyboard focus, a
// password line edit, a rich text edit and a plain text edit below it. One line
// on standard input acts: "password", "entry", "view" or "plain" moves the
// focus; "clear" empties the three text fields; "set TEXT" puts TEXT into the
// focused field with the caret at its end; "focus?" answers "yes" on standard
// output once the line edit has the keyboard focus of an active window, else
// "no" (and asks for it again); "print" writes the line edit's text as one line.
// The program ends when standard input closes. With PIVRA_FIELD_HOLD_AT set, the
// first key press that comes while the line edit's text begins with it waits,
// the program reading no more of its events, until a line "release" comes
// ("print" is still answered). With
// PIVRA_FIELD_KEY_DELAY_MS set, the line edit works that long on each key press, running the event
// loop with user input held back meanwhile (as an application keeps a progress display painted): Qt
// then takes in notices and answers pings while later keys wait. Started with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, so it registers on the accessibility bus without a desktop
// asking for it.

#include <poll.h>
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
#include <functional>
#include <optional>
#include <string>

// Lines of standard input, read as they come or waited for.
class Lines {
 public:
  // The next whole line; none when none has come (`wait` false) or input ended.
  std::optional<std::string> next(bool wait) {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd ready{0, POLLIN, 0};
      if (poll(&ready, 1, wait ? -1 : 0) != 1) return std::nullopt;
      char buffer[4096];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool ended() const { return ended_; }

 private:
  std::string pending_;
  bool ended_ = false;
};

// Works `ms` milliseconds on each key press of the line edit it watches, and
// first waits for "release" on the first one that comes while its text begins
// with `holdAt` (answering "print" meanwhile).
class SlowKeys : public QObject {
 public:
  SlowKeys(int ms, QLineEdit* entry, const char* holdAt, Lines& lines, std::function<void()> print)
      : ms_(ms), entry_(entry), holdAt_(holdAt), lines_(lines), print_(std::move(print)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    bool holding = holdAt_ && entry_->text().startsWith(QString::fromUtf8(holdAt_));
    if (holding) holdAt_ = nullptr;
    while (holding) {
      const auto line = lines_.next(true);
      if (!line || *line == "release") holding = false;
      if (line && *line == "print") print_();
    }
    QElapsedTimer working;
    working.start();
    while (working.elapsed() < ms_)
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return false;
  }

 private:
  int ms_;
  QLineEdit* entry_;
  const char* holdAt_;
  Lines& lines_;
  std::function<void()> print_;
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
  Lines lines;
  auto print = [entry] {
    std::printf("%s\n", entry->text().toUtf8().constData());
    std::fflush(stdout);
  };
  SlowKeys slowKeys(delayMs, entry, std::getenv("PIVRA_FIELD_HOLD_AT"), lines, print);
  entry->installEventFilter(&slowKeys);
  window.show();
  auto focusEntry = [&window, entry] {
    window.activateWindow();
    entry->setFocus();
    entry->end(false);
  };
  focusEntry();

  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    while (auto next = lines.next(false)) {
      const std::string line = *next;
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
        print();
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
    if (lines.ended()) QApplication::quit();
  });
  return QApplication::exec();
}
