#pragma once

// The top of the main window: the header row (symbol, "Pivra Companion", the
// computer's name, the sharing button) and, below it, the status line.
//
// The sharing button follows `sharingRequested`, not `isSharing`: while sharing
// waits for the network or the wake it already reads "Stop sharing". Stopping
// marks the stop as the user's before it stops.
//
// Thread: the GUI thread. Lifetime: a child of the MainWindow, which owns the context.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "app/window/WindowContext.h"

namespace kiv {

class HeaderSection : public QWidget {
  Q_OBJECT
 public:
  explicit HeaderSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  // Start when not requested; otherwise the user's stop with "Sharing is off.".
  void toggleSharing();

  QPushButton* sharingButton() const { return sharingButton_; }
  QLabel* hostNameLabel() const { return hostName_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* statusIcon() const { return statusIcon_; }
  // Under the status line: why something the user asked to open did not open.
  // It stays until the model's status changes (a newer thing to read) or the
  // next open succeeds. A path or an address in it wraps at its slashes, never
  // at the hyphen inside a name (keepHyphenatedWordsWhole).
  QLabel* problemLabel() const { return problem_; }
  void setProblem(const std::optional<std::string>& text);
  // "red" while sharing is requested, "accent" otherwise.
  QString tint() const { return tint_; }

  static QColor stopTint() { return QColor(215, 0, 21); }

 private:
  WindowContext& context_;
  QLabel* hostName_;
  QPushButton* sharingButton_;
  QLabel* statusIcon_;
  QLabel* status_;
  QLabel* problem_;
  std::string problemStatus_;  // the model's status when the problem was shown
  QString tint_;
  int statusIconState_ = -1;
};

}  // namespace kiv
