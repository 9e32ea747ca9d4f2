#pragma once

// The "Permissions" group: a row for Screen Recording and one for
// Accessibility, each with its state word and a button that runs the row's
// action in both states. On X11 nothing is granted by a prompt: Screen
// Recording asks the model to try capture again (and opens the help page when
// it still fails); Accessibility opens the help page only. So the button reads
// "Enable…" while the permission is missing and "Help…" once it is granted,
// when all it does is open the help page.
//
// Thread: the GUI thread.

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "app/window/WindowContext.h"

namespace kiv {

class PermissionsSection : public QGroupBox {
  Q_OBJECT
 public:
  struct Row {
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QLabel* state = nullptr;
    QPushButton* button = nullptr;
    int shownGranted = -1;
  };

  explicit PermissionsSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  const Row& screenRecording() const { return rows_[0]; }
  const Row& accessibility() const { return rows_[1]; }

 private:
  void addRow(Row& row, const QString& title, const QString& detail);
  static void show(Row& row, bool granted);

  WindowContext& context_;
  Row rows_[2];
};

}  // namespace kiv
