#include "app/shell/CompanionMenu.h"

namespace kiv {

QString menuLabel(std::string_view text) {
  const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString out;
  out.reserve(in.size());
  for (const QChar c : in) {
    if (c == u'&') {
      out += QStringLiteral("&&");
    } else if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator) {
      out += u' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void setTextIfChanged(QAction* action, const QString& text) {
  if (action->text() != text) action->setText(text);
}

void setEnabledIfChanged(QAction* action, bool enabled) {
  if (action->isEnabled() != enabled) action->setEnabled(enabled);
}

}  // namespace

CompanionMenu::CompanionMenu(CompanionModel& model, CompanionUpdateController& updates,
                             Actions actions)
    : model_(model), updates_(updates), actions_(std::move(actions)), menu_(new QMenu) {
  menu_->setObjectName(QStringLiteral("companionMenu"));
  menu_->setToolTipsVisible(false);
  hostName_ = menu_->addAction(QString());
  hostName_->setObjectName(QStringLiteral("menuHostName"));
  hostName_->setEnabled(false);
  status_ = menu_->addAction(QString());
  status_->setObjectName(QStringLiteral("menuStatus"));
  status_->setEnabled(false);
  menu_->addSeparator();
  open_ = addButton("openMainWindow", &Actions::openMainWindow);
  open_->setText(menuLabel(kOpen));
  sharing_ = addButton("sharingMenuItem", &Actions::toggleSharing);
  menu_->addSeparator();
  update_ = addButton("checkForUpdatesMenuItem", &Actions::checkForUpdates);
  menu_->addSeparator();
  quit_ = addButton("quitMenuItem", &Actions::quit);
  quit_->setText(menuLabel(kQuit));
  refresh();
}

CompanionMenu::~CompanionMenu() = default;

QAction* CompanionMenu::addButton(const char* objectName, std::function<void()> Actions::*action) {
  QAction* item = menu_->addAction(QString());
  item->setObjectName(QString::fromLatin1(objectName));
  QObject::connect(item, &QAction::triggered, item, [this, action] {
    // A copy: the action may drop the menu.
    if (auto run = actions_.*action) run();
  });
  return item;
}

std::string CompanionMenu::statusLine(const CompanionModel& model) {
  if (const auto& name = model.clientName()) return std::string(kConnectedPrefix) + *name;
  return model.status();
}

void CompanionMenu::refresh() {
  setTextIfChanged(hostName_, menuLabel(model_.hostName()));
  setTextIfChanged(status_, menuLabel(statusLine(model_)));
  setTextIfChanged(sharing_, menuLabel(model_.sharingRequested() ? kStopSharing : kStartSharing));
  setTextIfChanged(update_,
                   menuLabel(updates_.availableUpdate() ? kUpdateAvailable : kCheckForUpdates));
  setEnabledIfChanged(update_, !updates_.isChecking());
}

}  // namespace kiv
