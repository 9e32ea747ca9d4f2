#pragma once

// The "Start automatically" group: the open-at-login switch (which registers or
// unregisters the autostart entry through the model), the approval row (never
// shown here: an autostart entry needs no approval; its button opens the
// autostart folder), the automatic-start switch, the last login-item problem
// and the caption.
//
// Thread: the GUI thread.

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "app/window/WindowContext.h"

namespace kiv {

class StartAutomaticallySection : public QGroupBox {
  Q_OBJECT
 public:
  explicit StartAutomaticallySection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  // Opens the folder of login items (the user's autostart folder).
  void openLoginItems();

  QCheckBox* openAtLoginToggle() const { return openAtLogin_; }
  QWidget* approvalRow() const { return approvalRow_; }
  QPushButton* openLoginItemsButton() const { return openLoginItems_; }
  QCheckBox* autoStartToggle() const { return autoStart_; }
  QLabel* message() const { return message_; }

 private:
  WindowContext& context_;
  QCheckBox* openAtLogin_;
  QWidget* approvalRow_;
  QPushButton* openLoginItems_;
  QCheckBox* autoStart_;
  QLabel* message_;
};

}  // namespace kiv
