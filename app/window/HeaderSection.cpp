/*
 * Shows the host name, the sharing button and the status line from the model, and starts or stops
 * sharing on a click. `refresh()` reads the model anew on each call, but restyles the button and
 * redraws the status icon only when `tint_` or `statusIconState_` says the last applied look is
 * out of date. A problem text comes from outside through `setProblem()`, which notes the model's
 * status at that moment; `refresh()` removes the text once the status differs from that note.
 */
#include "app/window/HeaderSection.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/window/Widgets.h"

namespace kiv {

using namespace window;

HeaderSection::HeaderSection(WindowContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(22);

  auto* header = new QHBoxLayout;
  auto* symbol = new QLabel;
  symbol->setTextFormat(Qt::PlainText);
  symbol->setPixmap(symbolPixmap(Symbol::devices, 40, palette().color(QPalette::WindowText)));
  header->addWidget(symbol, 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  names->addWidget(plainLabel(QStringLiteral("Pivra Companion"), TextRole::title2));
  hostName_ = plainLabel(qs(context_.model.hostName()), TextRole::body, true);
  makeSecondary(hostName_);
  names->addWidget(hostName_);
  header->addLayout(names);
  header->addStretch(1);
  sharingButton_ = new QPushButton;
  sharingButton_->setObjectName(QStringLiteral("sharingButton"));
  sharingButton_->setDefault(true);
  header->addWidget(sharingButton_, 0, Qt::AlignVCenter);
  column->addLayout(header);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  statusIcon_ = new QLabel;
  statusIcon_->setTextFormat(Qt::PlainText);
  statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
  status_ = plainLabel({}, TextRole::callout, true);
  status_->setObjectName(QStringLiteral("hostStatus"));
  statusRow->addWidget(status_, 1);
  column->addLayout(statusRow);
  problem_ = plainLabel({}, TextRole::callout, true);
  problem_->setObjectName(QStringLiteral("openProblem"));
  setTextColor(problem_, QColor(230, 120, 0));
  problem_->setHidden(true);
  column->addWidget(problem_);

  connect(sharingButton_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { toggleSharing(); }));
}

void HeaderSection::toggleSharing() {
  CompanionModel& model = context_.model;
  // Decides by the same value that `refresh()` uses for the button's label, so label and action
  // follow one rule.
  if (model.sharingRequested()) {
    model.stopSharingByUser();
  } else {
    model.startSharing();
  }
}

void HeaderSection::setProblem(const std::optional<std::string>& text) {
  // The status is noted before the text is shown. If the status is "A" now, the problem stays
  // through refreshes that still find "A" and goes at the first one that finds "B".
  problemStatus_ = context_.model.status();
  setText(problem_, text ? keepHyphenatedWordsWhole(qs(*text)) : QString());
  setShown(problem_, text.has_value());
}

void HeaderSection::refresh() {
  const CompanionModel& model = context_.model;
  setText(hostName_, qs(model.hostName()));

  const bool requested = model.sharingRequested();
  setText(sharingButton_,
          requested ? QStringLiteral("Stop sharing") : QStringLiteral("Start sharing"));
  const QString tint = requested ? QStringLiteral("red") : QStringLiteral("accent");
  // `tint_` starts empty and so matches neither name, which makes the first refresh style the
  // button.
  if (tint != tint_) {
    tint_ = tint;
    const QColor fill = requested ? stopTint() : QApplication::palette().color(QPalette::Highlight);
    styleFilledButton(sharingButton_, fill);
  }

  const bool streaming = model.isStreaming();
  setText(status_, qs(model.status()));
  // `isHidden()` tells whether the label itself was hidden, not whether the window is on screen,
  // so an outdated problem is also cleared while the window is closed or not yet shown.
  if (!problem_->isHidden() && model.status() != problemStatus_) setProblem(std::nullopt);
  // The stored state is 0 or 1 after a refresh. It starts at -1, so the first refresh sets the
  // icon and colour even when nothing is streaming.
  if (statusIconState_ != int(streaming)) {
    statusIconState_ = int(streaming);
    const QColor color = streaming ? QColor(40, 160, 60) : secondaryColor(this);
    statusIcon_->setPixmap(symbolPixmap(streaming ? Symbol::dotFilled : Symbol::info, 14, color));
    setTextColor(status_, color);
  }
}

}  // namespace kiv
