#pragma once

// The connection buttons ("Check connection", "Reset pairing…"), the
// confirmation that guards the reset, and the "Connection diagnostics"
// disclosure with the report, "Copy report" and "Share report".
//
// Reset: stop sharing (not as the user's stop), then remove the stored pairing
// secret; the credential store answers later, and its answer sets the status
// unless sharing was asked for again in the meantime. "Share report" saves the
// report, as it read when the button was pressed, to a file the user picks: the
// desktop has no share sheet. Both dialogs are opened with `open()`, never
// `exec()`, so the loop is never re-entered.
//
// Thread: the GUI thread. The secret store's answer holds the model weakly.

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/window/Widgets.h"
#include "app/window/WindowContext.h"

namespace kiv {

class ConnectionSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kResetDone =
      "Pairing was reset. Start sharing to create a new code.";

  explicit ConnectionSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  // Records `checked`, refreshes with capture retry, and restarts the network
  // retries when sharing waits for the network.
  void checkConnection();
  // Presents the confirmation.
  void confirmResetPairing();
  // The confirmed reset.
  void resetPairing();
  // Puts the report on the clipboard; the flag says whether it worked.
  void copyDiagnostics();
  // Opens the save dialog for the report as it reads now.
  void shareReport();

  QPushButton* checkConnectionButton() const { return check_; }
  QPushButton* resetButton() const { return reset_; }
  window::Disclosure* diagnostics() const { return diagnostics_; }
  QPlainTextEdit* report() const { return report_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* shareButton() const { return share_; }
  QMessageBox* resetConfirmation() const { return confirmation_; }
  QFileDialog* saveDialog() const { return saveDialog_; }

 private:
  void saveReport(const QString& path, const QString& report);

  WindowContext& context_;
  QPushButton* check_;
  QPushButton* reset_;
  window::Disclosure* diagnostics_;
  QPlainTextEdit* report_;
  QPushButton* copy_;
  QPushButton* share_;
  QPointer<QMessageBox> confirmation_;
  QPointer<QFileDialog> saveDialog_;
};

}  // namespace kiv
