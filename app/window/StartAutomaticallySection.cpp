/*
 * Shows whether the companion opens at login and starts sharing by itself, and lets the user
 * change both. The two switches write to the model through `refreshAfter`, and `refresh` reads the
 * model back, along with the approval row and the last login-item message. The folder button works
 * apart from that loop, through the services and the opener in the context.
 */
#include "app/window/StartAutomaticallySection.h"

#include <QDir>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "app/window/Widgets.h"
#include "platform/desktop/AutostartEntry.h"

namespace kiv {

using namespace window;

StartAutomaticallySection::StartAutomaticallySection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("Start automatically"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(8, 8, 8, 8);

  openAtLogin_ = new QCheckBox(QStringLiteral("Open Pivra Companion at login"));
  openAtLogin_->setObjectName(QStringLiteral("openAtLoginToggle"));
  layout->addWidget(openAtLogin_);

  approvalRow_ = new QWidget;
  auto* approval = new QHBoxLayout(approvalRow_);
  approval->setContentsMargins(0, 0, 0, 0);
  approval->addWidget(
      caption(QStringLiteral(
                  "Allow Pivra Companion in your desktop\u2019s startup applications to finish."),
              TextRole::callout),
      1, Qt::AlignVCenter);
  openLoginItems_ = new QPushButton(QStringLiteral("Open Autostart Folder"));
  approval->addWidget(openLoginItems_, 0, Qt::AlignVCenter);
  // Approval row and message both start hidden; `refresh` shows them when the model asks for it.
  approvalRow_->setHidden(true);
  layout->addWidget(approvalRow_);

  autoStart_ = new QCheckBox(QStringLiteral("Start sharing when it opens and after you unlock"));
  autoStart_->setObjectName(QStringLiteral("autoStartSharingToggle"));
  layout->addWidget(autoStart_);

  message_ = plainLabel({}, TextRole::callout, true);
  setTextColor(message_, QColor(230, 120, 0));
  message_->setHidden(true);
  layout->addWidget(message_);

  layout->addWidget(caption(QStringLiteral(
      "Your paired iPhone can then reach this computer after a restart once you sign in, and after "
      "you "
      "unlock it, with no click here. Only iPhones you paired can connect. Choosing Stop sharing "
      "keeps it off until Pivra Companion opens again.")));

  connect(openAtLogin_, &QCheckBox::toggled, this,
          refreshAfter(this, context_, [this](bool on) { context_.model.changeOpensAtLogin(on); }));
  // Not wrapped in `refreshAfter`, unlike the switches: opening a folder changes nothing in the
  // model.
  connect(openLoginItems_, &QPushButton::clicked, this, [this] { openLoginItems(); });
  connect(autoStart_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.model.setStartsSharingAutomatically(on);
          }));
}

void StartAutomaticallySection::openLoginItems() {
  std::string folder = context_.services.autostartFolder;
  // A folder named by the services wins. Otherwise it is built from the environment: a
  // `configHome` of /home/u/.config gives /home/u/.config/autostart.
  if (folder.empty()) folder = AutostartEntry::fromEnvironment().configHome + "/autostart";
  // The folder may not exist before the first login item: make it, so the file
  // manager has something to show.
  QDir().mkpath(qs(folder));
  if (auto open = context_.open) open(QUrl::fromLocalFile(qs(folder)).toString().toStdString());
}

void StartAutomaticallySection::refresh() {
  const CompanionModel& model = context_.model;
  // Shows what the model reports, not what was clicked: if `opensAtLogin` is still false after a
  // click, the switch goes silently back to off.
  setCheckedIfDiffers(openAtLogin_, model.opensAtLogin());
  setShown(approvalRow_, model.loginItemNeedsApproval());
  setCheckedIfDiffers(autoStart_, model.startsSharingAutomatically());
  const auto& message = model.loginItemMessage();
  setShown(message_, message.has_value());
  setText(message_, message ? qs(*message) : QString());
}

}  // namespace kiv
