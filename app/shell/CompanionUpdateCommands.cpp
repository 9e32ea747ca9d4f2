#include "app/shell/CompanionUpdateCommands.h"

#include <QKeySequence>
#include <QMenuBar>

#include "app/shell/CompanionMenu.h"

namespace kiv {

CompanionUpdateCommands::CompanionUpdateCommands(QMainWindow& window,
                                                 CompanionUpdateController& updates,
                                                 Actions actions)
    : updates_(updates), actions_(std::move(actions)) {
  menu_ = window.menuBar()->addMenu(menuLabel(kMenuTitle));
  menu_->setObjectName(QStringLiteral("companionAppMenu"));
  menu_->setToolTipsVisible(false);
  check_ = menu_->addAction(menuLabel(CompanionMenu::kCheckForUpdates));
  check_->setObjectName(QStringLiteral("checkForUpdatesCommand"));
  menu_->addSeparator();
  quit_ = menu_->addAction(menuLabel(CompanionMenu::kQuit));
  quit_->setObjectName(QStringLiteral("quitCommand"));
  quit_->setShortcut(QKeySequence::Quit);
  // The connections end with the items, which the window owns; `this` is
  // reached only while they exist, and the owner keeps it as long as the window.
  QObject::connect(check_, &QAction::triggered, check_, [this] {
    if (auto run = actions_.checkForUpdates) run();
  });
  QObject::connect(quit_, &QAction::triggered, quit_, [this] {
    if (auto run = actions_.quit) run();
  });
  refresh();
}

void CompanionUpdateCommands::refresh() {
  if (!check_) return;
  const bool enabled = !updates_.isChecking();
  if (check_->isEnabled() != enabled) check_->setEnabled(enabled);
}

}  // namespace kiv
