#include "app/shell/CompanionApp.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <utility>

#include "app/shell/TrayIcon.h"

namespace kiv {

namespace {

// Tells the shell the moment its window is closed: a close event the window
// accepted is followed at once by its hide. (Its deletion comes later, from the
// event loop; the shell lets go of it before that, so an open in between makes
// a new window rather than showing the one going away.)
class CloseWatcher : public QObject {
 public:
  CloseWatcher(QObject* window, std::function<void()> onClosed)
      : QObject(window), onClosed_(std::move(onClosed)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      closing_ = true;
      // A close the window refuses is followed by no hide; forget it next turn.
      QMetaObject::invokeMethod(
          this, [this] { closing_ = false; }, Qt::QueuedConnection);
    } else if (event->type() == QEvent::Hide && closing_ && !event->spontaneous()) {
      closing_ = false;
      if (auto run = std::exchange(onClosed_, nullptr)) run();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClosed_;
  bool closing_ = false;
};

}  // namespace

CompanionApp::CompanionApp(std::shared_ptr<CompanionModel> model,
                           std::shared_ptr<CompanionUpdateController> updates, Options options)
    : model_(std::move(model)), updates_(std::move(updates)), options_(std::move(options)) {
  if (!options_.terminate) options_.terminate = [] { QCoreApplication::exit(0); };
  if (!options_.trayAvailable) {
    options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  }
  binding_ = std::make_unique<ModelBinding>(model_, updates_);
  menu_ = std::make_unique<CompanionMenu>(
      *model_, *updates_,
      CompanionMenu::Actions{[this] { openMainWindow(); }, [this] { toggleSharing(); },
                             [this] { checkForUpdates(); }, [this] { quit(); }});
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setObjectName(QStringLiteral("companionTray"));
  tray_->setToolTip(QString::fromUtf8(kTrayToolTip.data(), kTrayToolTip.size()));
  trayShowsSharing_ = model_->isSharing();
  tray_->setIcon(companionTrayIcon(trayShowsSharing_));
  tray_->setContextMenu(&menu_->menu());
  QMenu* menu = &menu_->menu();
  // A click on the icon pulls the menu down, as the right button does.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu,
                   [menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                   });
  QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { menu_->refresh(); });
  QObject::connect(binding_.get(), &ModelBinding::changed, binding_.get(), [this] { refresh(); });
}

CompanionApp::~CompanionApp() {
  tearingDown_ = true;
  commands_.reset();
  delete window_.data();
  tray_->hide();
  tray_.reset();
}

void CompanionApp::start() {
  if (started_) return;
  started_ = true;
  tray_->show();
  openMainWindow();
}

void CompanionApp::refresh() {
  const bool sharing = model_->isSharing();
  if (sharing != trayShowsSharing_) {
    trayShowsSharing_ = sharing;
    tray_->setIcon(companionTrayIcon(sharing));
  }
  menu_->refresh();
  if (commands_) commands_->refresh();
  // A copy: the window's refresh may close the window.
  if (window_) {
    if (auto refreshWindow = windowRefresh_) refreshWindow();
  }
}

void CompanionApp::openMainWindow() {
  if (quitting_ || tearingDown_) return;
  if (!window_) {
    ShellWindow made = options_.makeWindow ? options_.makeWindow() : ShellWindow{};
    if (!made.window) return;
    ++windowsMade_;
    QMainWindow* window = made.window;
    window_ = window;
    current_ = window;
    windowRefresh_ = std::move(made.refresh);
    windowShowUpdates_ = std::move(made.showUpdates);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), window->size());
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
    commands_ = std::make_unique<CompanionUpdateCommands>(
        *window, *updates_,
        CompanionUpdateCommands::Actions{[this] { checkForUpdates(); }, [this] { quit(); }});
    window->installEventFilter(
        new CloseWatcher(window, [this, window] { windowDidClose(window); }));
    // Deleted without a close (by its owner, or at teardown).
    QObject::connect(window, &QObject::destroyed, binding_.get(),
                     [this](QObject* gone) { windowDidClose(gone); });
  }
  QMainWindow* window = window_;
  window->show();
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->raise();
  window->activateWindow();
}

void CompanionApp::windowDidClose(QObject* window) {
  // Once per window: after its close, its later deletion finds a newer one or none.
  if (!window || window != current_) return;
  current_ = nullptr;
  window_ = nullptr;
  commands_.reset();
  windowRefresh_ = nullptr;
  windowShowUpdates_ = nullptr;
  if (tearingDown_ || quitting_) return;
  // Nobody could reach the program again without a tray icon.
  if (!options_.trayAvailable()) quit();
}

void CompanionApp::toggleSharing() {
  if (model_->sharingRequested()) {
    model_->stopSharingByUser();
  } else {
    model_->startSharing();
  }
}

void CompanionApp::checkForUpdates() {
  // The user's check first: the window's show would otherwise start the daily
  // one, and a failure of that one is silent.
  const auto updates = updates_;
  updates->checkForUpdates(true);
  openMainWindow();
  // The answer appears in the window's Updates group, at the bottom of its
  // column: the window brings it into view. A copy: it may close the window.
  if (window_) {
    if (auto show = windowShowUpdates_) show();
  }
}

void CompanionApp::quit() {
  if (quitting_) return;
  quitting_ = true;
  // The model and the checker stay alive through the handlers these run.
  const auto model = model_;
  const auto updates = updates_;
  updates->cancelCheck();
  model->stopSharing(std::string(CompanionModel::kSharingOff));
  if (auto terminate = options_.terminate) terminate();
}

}  // namespace kiv
