#pragma once

// The "Updates" group: the installed version with "Check for Updates" (or a
// busy indicator and "Cancel" while a check runs), a found update with its
// release notes (shown as plain text) and the download button or the system it
// needs, the status line, the automatic-check switch and two captions. A build
// without an update host says so and keeps the check controls off. It only
// reads and calls the update checker.
//
// Thread: the GUI thread.

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "app/window/WindowContext.h"

namespace kiv {

class UpdatesSection : public QGroupBox {
  Q_OBJECT
 public:
  explicit UpdatesSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  // The status line: checking, else the message, else the last check, else nothing.
  static QString statusLine(const CompanionUpdateController& updates);

  QLabel* versionLabel() const { return version_; }
  QWidget* busy() const { return busy_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* checkButton() const { return check_; }
  QWidget* updateDetails() const { return details_; }
  QLabel* updateTitle() const { return title_; }
  QLabel* releaseNotes() const { return notes_; }
  QPushButton* downloadButton() const { return download_; }
  QLabel* downloadCaption() const { return downloadCaption_; }
  QLabel* requirement() const { return requirement_; }
  QLabel* status() const { return status_; }
  QCheckBox* automaticToggle() const { return automatic_; }
  QLabel* madeFor() const { return madeFor_; }
  QLabel* hostCaption() const { return hostCaption_; }

 private:
  WindowContext& context_;
  QLabel* version_;
  QWidget* busy_;
  QPushButton* cancel_;
  QPushButton* check_;
  QWidget* details_;
  QLabel* title_;
  QLabel* notes_;
  QPushButton* download_;
  QLabel* downloadCaption_;
  QLabel* requirement_;
  QLabel* status_;
  QCheckBox* automatic_;
  QLabel* madeFor_;
  QLabel* hostCaption_;
};

}  // namespace kiv
