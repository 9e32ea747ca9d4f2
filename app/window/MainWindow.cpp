/*
 * Builds the sections around one shared context and redraws them from the model and the update
 * checker. The constructor fills in the services the caller left out and puts `refresh` and `open`
 * into the context, through which the sections call back. `refresh()` compares the snapshot in
 * `watched_` with the present values, handles what changed, and then runs `refreshSections()`.
 * Showing the window and activating the application first call the model and the checker, then end
 * in the same `refresh()`. Calls that might end the window's life are followed by a QPointer check
 * before its members are used again.
 */
#include "app/window/MainWindow.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/window/ConnectionSection.h"
#include "app/window/HeaderSection.h"
#include "app/window/PairingSection.h"
#include "app/window/PermissionsSection.h"
#include "app/window/PivraDisplaySection.h"
#include "app/window/SessionSection.h"
#include "app/window/StartAutomaticallySection.h"
#include "app/window/UpdatesSection.h"
#include "platform/desktop/UrlOpener.h"

namespace kiv {

namespace {

// `setText()` reports no result, so success is judged by owning the clipboard and reading the same
// text back. Clearing first keeps an equal text from an earlier copy from passing as this one.
bool copyToSystemClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->clear();
  clipboard->setText(text);
  return clipboard->ownsClipboard() && clipboard->text() == text;
}

}  // namespace

MainWindow::MainWindow(CompanionModel& model, CompanionUpdateController& updates, QWidget* parent,
                       MainWindowServices services)
    : QMainWindow(parent), context_{model, updates, std::move(services), {}, {}, {}} {
  // The opener is made only when the caller gave none. The lambda holds a plain pointer to it,
  // which works because `opener_` is declared before `context_` and is therefore destroyed after
  // it.
  if (!context_.services.openURL) {
    opener_ = std::make_unique<UrlOpener>(model.loop());
    context_.services.openURL = [opener = opener_.get()](const std::string& url,
                                                         std::function<void(bool)> done) {
      opener->open(url, std::move(done));
    };
  }
  if (!context_.services.copyText) context_.services.copyText = copyToSystemClipboard;
  if (!context_.services.interfaceKinds) {
    context_.services.interfaceKinds = [] { return readInterfaceKinds(); };
  }
  context_.refresh = [this] { refresh(); };
  context_.open = [this](const std::string& url) {
    // The answer may arrive after the window has been closed, so the callback checks `alive`
    // rather than capturing `this`.
    const QPointer<MainWindow> alive(this);
    auto open = context_.services.openURL;
    if (!open) return;
    open(url, [alive, url](bool opened) {
      if (alive) alive->showOpenResult(opened, url);
    });
  };

  setObjectName(QStringLiteral("companion"));
  setWindowTitle(QStringLiteral("Pivra Companion"));
  resize(kWidth, kHeight);
  setMinimumSize(kMinimumWidth, kMinimumHeight);

  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setSpacing(22);
  column->setContentsMargins(28, 28, 28, 28);
  header_ = new HeaderSection(context_);
  permissions_ = new PermissionsSection(context_);
  session_ = new SessionSection(context_);
  pivraDisplay_ = new PivraDisplaySection(context_);
  startAutomatically_ = new StartAutomaticallySection(context_);
  pairing_ = new PairingSection(context_);
  connection_ = new ConnectionSection(context_);
  updates_ = new UpdatesSection(context_);
  for (QWidget* section :
       std::initializer_list<QWidget*>{header_, permissions_, session_, pivraDisplay_,
                                       startAutomatically_, pairing_, connection_, updates_}) {
    column->addWidget(section);
  }
  column->addStretch(1);
  scroll_->setWidget(content);
  setCentralWidget(scroll_);

  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) applicationBecameActive();
          });

  watched_ = watch();
  refreshSections();
}

// Left to the base class, the sections would be deleted only after `context_` and `opener_` were
// already destroyed, and they hold references into the context.
MainWindow::~MainWindow() {
  // The sections refer to the context and the opener: they go first.
  delete takeCentralWidget();
}

MainWindow::Watched MainWindow::watch() const {
  const CompanionModel& model = context_.model;
  return {model.isSharing(), model.clientName(), model.selectedAddressID(), model.pairingRoute()};
}

void MainWindow::refresh() {
  // A refresh asked for from inside one (a handler that refreshes the model)
  // runs once the current one is done.
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  do {
    // Cleared before the pass, so a request made during it isn't lost. Two requests in one pass
    // lead to one further pass, not two. A section whose `refresh()` asked for another each time
    // would keep this loop running for ever.
    refreshAgain_ = false;
    const Watched now = watch();
    WindowFlags& flags = context_.flags;
    // The manual details stay open until the user closes them: a phone that
    // comes and goes, or a stop and start, leaves them as they were.
    if (now.isSharing != watched_.isSharing || now.clientName != watched_.clientName) {
      flags.pairingKeyCopied = false;
    }
    if (now.selectedAddressID != watched_.selectedAddressID) flags.pairingKeyCopied = false;
    // Worked out before `watched_` is overwritten, as the comparison needs the old route.
    const bool routeChanged = now.pairingRoute != watched_.pairingRoute;
    watched_ = now;
    if (routeChanged) {
      const QPointer<MainWindow> alive(this);
      context_.model.refresh(false);
      // If the window was deleted during the model's refresh, no member may be touched, not even
      // `refreshing_`.
      if (!alive) return;
      flags.pairingKeyCopied = false;
      // The model's refresh may have changed the watched values again. Taking them in here keeps
      // the next pass from treating them as a new change; the key flag has just been cleared
      // anyway.
      watched_ = watch();
    }
    refreshSections();
  } while (refreshAgain_);
  refreshing_ = false;
}

void MainWindow::refreshSections() {
  const CompanionModel& model = context_.model;
  header_->refresh();
  permissions_->refresh();
  session_->refresh();
  pivraDisplay_->refresh();
  startAutomatically_->refresh();
  const bool pairingShown = model.isSharing() && !model.clientName();
  window::setShown(pairing_, pairingShown);
  // While hidden, the section isn't refreshed and may hold old content, so it is brought up to
  // date in the same pass that shows it.
  if (pairingShown) pairing_->refresh();
  connection_->refresh();
  updates_->refresh();

  // "Scan the code" is only useful with the code in sight: when it appears for a
  // phone not yet paired, the window brings it into view, once.
  const bool codeShown = pairingShown && !pairing_->qrCode()->pixmap().isNull() &&
                         pairing_->qrCode()->isVisibleTo(pairing_);
  // `isVisibleTo()` ignores whether the window itself is on screen, so the code can count as shown
  // in a hidden window.
  const bool appeared = codeShown && !pairingCodeShown_;
  // Stored before the call below, which sets it back to false when the window is hidden. The
  // refresh that comes with showing the window then finds the code newly appeared and scrolls to
  // it.
  pairingCodeShown_ = codeShown;
  if (appeared) bringPairingCodeIntoView();

  if (followUpdates_ && isVisible()) {
    layOutNow();
    scroll_->ensureWidgetVisible(updates_, 0, 28);
    // A group taller than the view shows its middle: the answer is the status line.
    if (!updates_->status()->isHidden()) scroll_->ensureWidgetVisible(updates_->status(), 0, 28);
    // Dropped only after scrolling, so the pass that shows the check's result still brings it into
    // view. With no check running, the request scrolls once and ends.
    if (!context_.updates.isChecking()) followUpdates_ = false;
  }
}

void MainWindow::bringUpdatesIntoView() {
  followUpdates_ = true;
  // Scrolls now when shown; otherwise the show's refresh does.
  refresh();
}

// Delivers only the waiting layout requests, so no other queued event runs in the middle of a
// refresh. Laying out one widget can post a request for another, hence several passes; the fixed
// count keeps the work bounded.
void MainWindow::layOutNow() {
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
}

void MainWindow::showOpenResult(bool opened, const std::string& what, const std::string& where) {
  showProblem(opened ? std::optional<std::string>()
                     : std::optional<std::string>(openFailedText(what, where)));
}

void MainWindow::showProblem(const std::optional<std::string>& text) {
  header_->setProblem(text);
}

std::string MainWindow::openFailedText(const std::string& what, const std::string& where) {
  const std::string text =
      "Couldn\u2019t open " + what + ": no browser or file manager answered (xdg-open). ";
  // With `where` as "/tmp/a.txt" the text ends in "Open it yourself: /tmp/a.txt"; without it, the
  // sentence simply closes.
  return where.empty() ? text + "Open it yourself." : text + "Open it yourself: " + where;
}

void MainWindow::bringPairingCodeIntoView() {
  if (!isVisible()) {
    // Laid out when shown: scroll then.
    pairingCodeShown_ = false;
    return;
  }
  // The section has just been shown: let the column and the scroll area lay
  // themselves out before measuring.
  layOutNow();
  // The vertical margin of 28 equals the column's own, so the code doesn't touch the edge of the
  // view.
  scroll_->ensureWidgetVisible(pairing_->qrCode(), 0, 28);
}

void MainWindow::applicationBecameActive() {
  const QPointer<MainWindow> alive(this);
  // Both references are taken up front because the model and the checker outlive the window: the
  // calls below stay valid even if it is deleted during one of them, and only the last step needs
  // `alive`.
  CompanionModel& model = context_.model;
  CompanionUpdateController& updates = context_.updates;
  model.refresh(false);
  updates.checkAutomaticallyIfDue();
  model.refreshLoginItemStatus();
  if (alive) refresh();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (event->spontaneous()) return;
  const QPointer<MainWindow> alive(this);
  CompanionModel& model = context_.model;
  context_.updates.checkAutomaticallyIfDue();
  model.refreshLoginItemStatus();
  // Inside a show event `isVisible()` is already true, so this refresh also does the scrolling to
  // the pairing code or the Updates group that was put off while the window was hidden.
  if (alive) refresh();
}

}  // namespace kiv
