/*
 * Shows the state of the update checker and hands the user's clicks to it. The constructor builds
 * all the widgets once, chooses the captions by whether an update host is configured, and connects
 * the controls. `refresh` then rereads the checker and adjusts texts, visibility and the automatic
 * switch. Nothing here listens to the checker, so a check that ends later appears at the next
 * `refresh`.
 */
#include "app/window/UpdatesSection.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/window/Widgets.h"
#include "app/window/WindowTexts.h"

namespace kiv {

using namespace window;

UpdatesSection::UpdatesSection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("Updates"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(8, 8, 8, 8);
  // The endpoint is read here once for the captions and the enabled state; `refresh` does not
  // revisit them, so they hold for the section's lifetime.
  const UpdateEndpoint& endpoint = context_.updates.endpoint();
  const bool configured = endpoint.configured();
  const QString host = qs(endpoint.updateHost());

  auto* versionRow = new QHBoxLayout;
  version_ = plainLabel();
  versionRow->addWidget(version_, 0, Qt::AlignVCenter);
  versionRow->addStretch(1);
  auto* bar = new QProgressBar;
  // An empty range from 0 to 0 makes Qt draw a moving busy bar instead of a percentage, as the
  // length of a check is not known.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(60, 12);
  // Kept as a plain QWidget because after this point the bar is only shown or hidden.
  busy_ = bar;
  busy_->setHidden(true);
  versionRow->addWidget(busy_, 0, Qt::AlignVCenter);
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  cancel_->setHidden(true);
  versionRow->addWidget(cancel_, 0, Qt::AlignVCenter);
  check_ = new QPushButton(QStringLiteral("Check for Updates"));
  check_->setObjectName(QStringLiteral("checkForUpdatesButton"));
  versionRow->addWidget(check_, 0, Qt::AlignVCenter);
  layout->addLayout(versionRow);

  details_ = new QWidget;
  auto* details = new QVBoxLayout(details_);
  details->setContentsMargins(0, 0, 0, 0);
  details->setSpacing(6);
  title_ = plainLabel({}, TextRole::headline, true);
  details->addWidget(title_);
  notes_ = caption({}, TextRole::callout);
  details->addWidget(notes_);
  download_ = new QPushButton(QStringLiteral("Download update"));
  download_->setObjectName(QStringLiteral("downloadUpdateButton"));
  download_->setDefault(true);
  details->addWidget(download_, 0, Qt::AlignLeft);
  downloadCaption_ = caption(QStringLiteral(
      "After downloading, quit Pivra Companion and install the new version in its place."));
  details->addWidget(downloadCaption_);
  requirement_ = caption({}, TextRole::callout);
  details->addWidget(requirement_);
  // The whole block is hidden as one, so its inner widgets need no hiding of their own while there
  // is no update.
  details_->setHidden(true);
  layout->addWidget(details_);

  status_ = caption({});
  layout->addWidget(status_);

  automatic_ = new QCheckBox(QStringLiteral("Automatically check for updates"));
  automatic_->setObjectName(QStringLiteral("automaticUpdatesToggle"));
  applyRole(automatic_, TextRole::callout);
  layout->addWidget(automatic_);

  if (configured) {
    hostCaption_ = caption(QStringLiteral("Checks ") + host +
                           QStringLiteral(" once a day when you open Pivra Companion. Updates "
                                          "download only when you choose."));
    madeFor_ = caption(QStringLiteral("Made for Pivra ") + qs(madeForText()) +
                       QStringLiteral(" on iPhone and iPad. Earlier companions are under Other "
                                      "versions at ") +
                       host + QStringLiteral("."));
  } else {
    // Nothing to check against: the controls that would ask stay off.
    hostCaption_ =
        caption(QStringLiteral("Update checks are off: this build names no update host."));
    madeFor_ = caption(QStringLiteral("Made for Pivra ") + qs(madeForText()) +
                       QStringLiteral(" on iPhone and iPad."));
    // `refresh` shows and hides this button but never enables it, so turning it off once is
    // enough. The same goes for the automatic switch, whose tick still follows the checker.
    check_->setEnabled(false);
    automatic_->setEnabled(false);
  }
  layout->addWidget(hostCaption_);
  madeFor_->setObjectName(QStringLiteral("madeForIPhoneVersion"));
  layout->addWidget(madeFor_);

  connect(check_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { context_.updates.checkForUpdates(true); }));
  connect(cancel_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { context_.updates.cancelCheck(); }));
  connect(download_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { context_.updates.openDownload(); }));
  connect(automatic_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.updates.setChecksAutomatically(on);
          }));
}

// The first match wins, so a message left by an earlier check is covered while a new one runs, and
// a message covers the time of the last check. An empty result makes `refresh` hide the label.
QString UpdatesSection::statusLine(const CompanionUpdateController& updates) {
  if (updates.isChecking()) return QStringLiteral("Checking for updates\u2026");
  if (updates.message()) return qs(*updates.message());
  if (updates.lastCheckedAt()) return qs(lastCheckedText(*updates.lastCheckedAt()));
  return {};
}

void UpdatesSection::refresh() {
  const CompanionUpdateController& updates = context_.updates;
  setText(version_, QStringLiteral("Pivra Companion ") + qs(updates.installedVersion()) +
                        QStringLiteral(" (") + QString::number(updates.installedBuild()) +
                        QStringLiteral(")"));
  const bool checking = updates.isChecking();
  // Busy bar and Cancel take the place of the check button, so a second check can't be started
  // from here while one runs.
  setShown(busy_, checking);
  setShown(cancel_, checking);
  setShown(check_, !checking);

  const auto& update = updates.availableUpdate();
  // With no update, the labels inside keep their old texts out of sight. They are rewritten in the
  // same call that shows the block again, before Qt can paint it.
  setShown(details_, update.has_value());
  if (update) {
    const bool compatible = updates.isUpdateCompatible();
    setText(title_,
            QStringLiteral("Version ") + qs(update->version) + QStringLiteral(" is available"));
    setText(notes_, qs(update->releaseNotes));
    // An update that can't run here offers no download: the requirement sentence takes the place
    // of the button and its caption, while title and notes stay.
    setShown(download_, compatible);
    setShown(downloadCaption_, compatible);
    setShown(requirement_, !compatible);
    setText(requirement_, qs(updates.requirementText()));
  }

  const QString status = statusLine(updates);
  setText(status_, status);
  // Hidden when empty, so that the layout leaves no gap for a blank line.
  setShown(status_, !status.isEmpty());
  setCheckedIfDiffers(automatic_, updates.checksAutomatically());
}

}  // namespace kiv
