/*
 * Builds the buttons and the report disclosure, and turns clicks into calls on the model held by
 * the shared context. Outcomes aren't written to the widgets by the handlers: they go into the
 * context's flags or the model's status, and `refresh()` reads the flag and the report back.
 * Resetting takes two steps, a confirmation box and then `resetPairing()`, whose last part runs
 * when the secret store answers. Sharing hands one copy of the report from the button press
 * through the file dialog to `saveReport()`.
 */
#include "app/window/ConnectionSection.h"

#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSaveFile>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kiv {

using namespace window;

ConnectionSection::ConnectionSection(WindowContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(22);

  auto* buttons = new QHBoxLayout;
  check_ = new QPushButton(QStringLiteral("Check connection"));
  applyRole(check_, TextRole::callout);
  buttons->addWidget(check_);
  buttons->addStretch(1);
  reset_ = new QPushButton(QStringLiteral("Reset pairing\u2026"));
  applyRole(reset_, TextRole::callout);
  buttons->addWidget(reset_);
  column->addLayout(buttons);

  diagnostics_ = new Disclosure(QStringLiteral("Connection diagnostics"));
  auto* content = diagnostics_->contentLayout();
  content->setContentsMargins(0, 10, 0, 0);
  content->setSpacing(12);
  content->addWidget(caption(QStringLiteral(
      "Versions, connection state, and recent connection events. Pairing keys, addresses, screen "
      "contents, and typed text are excluded.")));
  report_ = new QPlainTextEdit;
  report_->setReadOnly(true);
  report_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  report_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  report_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Scales the widget's own font by 10.5/13, with a floor of 6 points: 13 becomes 10.5, while 7
  // would give about 5.7 and is raised to 6. The floor also catches a font sized in pixels, for
  // which Qt reports -1 points.
  mono.setPointSizeF(std::max(6.0, font().pointSizeF() * 10.5 / 13.0));
  report_->setFont(mono);
  report_->setMaximumHeight(180);
  report_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  content->addWidget(report_);
  auto* row = new QHBoxLayout;
  // Created without a text: `refresh()` sets it from the `diagnosticsCopied` flag.
  copy_ = new QPushButton;
  copy_->setObjectName(QStringLiteral("copyDiagnosticsButton"));
  row->addWidget(copy_);
  share_ = new QPushButton(QStringLiteral("Share report"));
  share_->setObjectName(QStringLiteral("shareDiagnosticsButton"));
  row->addWidget(share_);
  row->addStretch(1);
  content->addLayout(row);
  column->addWidget(diagnostics_);

  connect(check_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { checkConnection(); }));
  connect(reset_, &QPushButton::clicked, this, [this] { confirmResetPairing(); });
  connect(copy_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { copyDiagnostics(); }));
  connect(share_, &QPushButton::clicked, this, [this] { shareReport(); });
  // `refresh()` skips the report while the disclosure is closed, so opening it must ask for a
  // refresh; otherwise the view would show old text, or none the first time.
  connect(diagnostics_, &Disclosure::toggled, this, [this](bool) { context_.refresh(); });
}

void ConnectionSection::checkConnection() {
  CompanionModel& model = context_.model;
  model.recordEvent(ConnectionEvent::checked);
  model.refresh(true);
  // Asked after the model's refresh, so the decision rests on the state that refresh left.
  if (model.isPausedForNetwork()) model.retryAfterNetworkChange();
}

void ConnectionSection::confirmResetPairing() {
  // Set even when the box is already open; the return below then keeps a second box from being
  // stacked on the first. `confirmation_` becomes null by itself once the closed box is deleted,
  // which lets the next request open a new one.
  context_.flags.showingResetConfirmation = true;
  if (confirmation_) return;
  auto* box = new QMessageBox(window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("Reset pairing?"));
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("Reset pairing?"));
  box->setInformativeText(
      QStringLiteral("This stops sharing and makes previously saved pairing codes unusable."));
  QPushButton* confirm =
      box->addButton(QStringLiteral("Reset pairing"), QMessageBox::DestructiveRole);
  box->addButton(QMessageBox::Cancel);
  // Enter picks Cancel, so the pairing is lost only by a deliberate choice of the other button.
  box->setDefaultButton(QMessageBox::Cancel);
  confirmation_ = box;
  // `finished` comes for every way of closing the box, so the flag is cleared on Escape as well.
  // Only a click on `confirm` goes on to the reset.
  connect(box, &QMessageBox::finished, this, refreshAfter(this, context_, [this, box, confirm] {
            context_.flags.showingResetConfirmation = false;
            if (box->clickedButton() == confirm) resetPairing();
          }));
  box->open();
}

void ConnectionSection::resetPairing() {
  CompanionModel& model = context_.model;
  model.stopSharing(std::string(CompanionModel::kSharingOff));
  // The callback captures nothing of this section, so the window may be closed before the store
  // answers.
  model.pairingSecretStore().remove(
      [weak = model.weak_from_this()](std::optional<PairingSecretStore::SecretError> error) {
        auto model = weak.lock();
        // A start of sharing since the reset has its own status to show.
        if (!model || model->sharingRequested()) return;
        // When the removal fails, the status tells the store's error; sharing stays stopped either
        // way.
        model->setStatus(error ? error->description() : std::string(kResetDone));
      });
}

void ConnectionSection::copyDiagnostics() {
  const QString report = qs(context_.model.connectionReport());
  // An empty `copyText` must be tested first, since calling an empty std::function throws. With no
  // service or a failed copy the flag is false, and the button goes on reading "Copy report".
  context_.flags.diagnosticsCopied =
      context_.services.copyText && context_.services.copyText(report);
}

void ConnectionSection::shareReport() {
  // A second press brings the open dialog forward instead of making another. That dialog still
  // saves the report taken at the first press.
  if (saveDialog_) {
    saveDialog_->raise();
    return;
  }
  const QString report = qs(context_.model.connectionReport());
  auto* dialog = new QFileDialog(window(), QStringLiteral("Share report"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDirectory(QDir::homePath());
  dialog->selectFile(QStringLiteral("Pivra Companion connection report.txt"));
  saveDialog_ = dialog;
  connect(dialog, &QFileDialog::fileSelected, this,
          [this, report](const QString& path) { saveReport(path, report); });
  dialog->open();
}

void ConnectionSection::saveReport(const QString& path, const QString& report) {
  // QSaveFile writes to a temporary file and replaces the target only in `commit()`, so a failed
  // save leaves an existing file as it was.
  QSaveFile file(path);
  // Encoded before writing because `write()` returns a count of bytes, not characters: one "é"
  // counts as 2. A short write then fails the comparison and `commit()` is not reached.
  const QByteArray bytes = report.toUtf8();
  if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
    return;
  }
  auto* box = new QMessageBox(window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("The report could not be saved: ") + file.errorString());
  box->open();
}

void ConnectionSection::refresh() {
  setText(copy_, context_.flags.diagnosticsCopied ? QStringLiteral("Copied")
                                                  : QStringLiteral("Copy report"));
  // The report is read only while it can be seen.
  if (diagnostics_->expanded()) {
    const QString report = qs(context_.model.connectionReport());
    // Setting the text moves the view to the top and drops the user's selection, so it is done
    // only when the report differs. The old scroll position is put back afterwards; if the new
    // report is shorter, the scroll bar limits the value to its own maximum.
    if (report_->toPlainText() != report) {
      const int scroll = report_->verticalScrollBar()->value();
      report_->setPlainText(report);
      report_->verticalScrollBar()->setValue(scroll);
    }
  }
}

}  // namespace kiv
