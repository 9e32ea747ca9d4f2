/*
 * Builds the tray menu once, then keeps its labels, enabled state and number of status lines in
 * step with the model and the checker. Text passes through `menuLabel`, and the status also
 * through `wrapMenuText`, before `refresh` writes it into the items. Clicks go the other way, from
 * an item through the connection made in `addButton` to a callback in `actions_`. The QMenu owns
 * the items, so the pointers kept beside it are plain ones, and `refresh` must drop a status line
 * from `statusLines_` when it deletes it.
 */
#include "app/shell/CompanionMenu.h"

namespace kiv {

// Works character by character: "R&D", a tab and "Lab" come out as "R&&D Lab".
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

std::vector<QString> wrapMenuText(const QString& text, const QFontMetrics& metrics, int width,
                                  int maxLines) {
  std::vector<QString> lines;
  QString line;
  const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString candidate = line.isEmpty() ? words[i] : line + u' ' + words[i];
    // An empty line takes its word unmeasured, so a word wider than `width` still moves the loop
    // on and leaves no empty line before it.
    if (line.isEmpty() || metrics.horizontalAdvance(candidate) <= width) {
      line = candidate;
      continue;
    }
    // `line` is full but not yet stored, hence the + 1: with `maxLines` 5 and four lines stored,
    // this is the fifth, and words[i] is left out.
    if (static_cast<int>(lines.size()) + 1 == maxLines) {
      // The last line allowed: what follows is the window's to show.
      lines.push_back(line + u' ' + QChar(0x2026));
      return lines;
    }
    lines.push_back(line);
    line = words[i];
  }
  // Reached with an empty `line` when the text has no words; that one empty entry keeps `refresh`
  // from removing `status_`.
  lines.push_back(line);
  return lines;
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
  statusLines_.push_back(status_);
  menu_->addSeparator();
  open_ = addButton("openMainWindow", &Actions::openMainWindow);
  open_->setText(menuLabel(kOpen));
  sharing_ = addButton("sharingMenuItem", &Actions::toggleSharing);
  menu_->addSeparator();
  update_ = addButton("checkForUpdatesMenuItem", &Actions::checkForUpdates);
  menu_->addSeparator();
  quit_ = addButton("quitMenuItem", &Actions::quit);
  quit_->setText(menuLabel(kQuit));
  // Fills the labels left empty above; it writes to the sharing and update items too, so it comes
  // after all are made.
  refresh();
}

CompanionMenu::~CompanionMenu() = default;

QAction* CompanionMenu::addButton(const char* objectName, std::function<void()> Actions::*action) {
  QAction* item = menu_->addAction(QString());
  item->setObjectName(QString::fromLatin1(objectName));
  // The member pointer is looked up at the click; an empty callback does nothing.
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
  const std::vector<QString> lines =
      wrapMenuText(menuLabel(statusLine(model_)), menu_->fontMetrics(), kStatusWidth, kStatusLines);
  // Shrinks from the back, so `status_`, the first entry, stays.
  while (statusLines_.size() > lines.size()) {
    QAction* gone = statusLines_.back();
    statusLines_.pop_back();
    menu_->removeAction(gone);
    delete gone;
  }
  while (statusLines_.size() < lines.size()) {
    QAction* next = statusLines_.back();
    const int index = static_cast<int>(menu_->actions().indexOf(next));
    QAction* line = new QAction(menu_.get());
    line->setObjectName(QStringLiteral("menuStatus%1").arg(statusLines_.size() + 1));
    line->setEnabled(false);
    // Inserts before whatever follows the last status line: with only `status_` at index 1,
    // "menuStatus2" goes in at index 2, ahead of the separator.
    menu_->insertAction(menu_->actions().value(index + 1), line);
    statusLines_.push_back(line);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) setTextIfChanged(statusLines_[i], lines[i]);
  // Tests the same `sharingRequested` as the shell's `toggleSharing`, so the label names what a
  // click will do.
  setTextIfChanged(sharing_, menuLabel(model_.sharingRequested() ? kStopSharing : kStartSharing));
  setTextIfChanged(update_,
                   menuLabel(updates_.availableUpdate() ? kUpdateAvailable : kCheckForUpdates));
  setEnabledIfChanged(update_, !updates_.isChecking());
}

}  // namespace kiv
