/*
 * Builds two permission rows once and updates them from the model's two yes-or-no answers. The
 * position in rows_ ties the methods together: 0 is screen recording and 1 is accessibility, in
 * the constructor as in refresh(). refresh() hands each answer to show(), which sets the words
 * every time but draws the icon only when the answer has changed.
 */
#include "app/window/PermissionsSection.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/window/Widgets.h"

namespace kiv {

using namespace window;

PermissionsSection::PermissionsSection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("Permissions"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(8, 8, 8, 8);
  addRow(rows_[0], QStringLiteral("Screen Recording"),
         QStringLiteral("Share the display you choose."));
  addRow(rows_[1], QStringLiteral("Accessibility"),
         QStringLiteral("Control the pointer and keyboard."));
  connect(rows_[0].button, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { context_.model.requestScreenRecording(); }));
  connect(rows_[1].button, &QPushButton::clicked, this, refreshAfter(this, context_, [this] {
            context_.model.openPrivacySettings("Privacy_Accessibility");
          }));
}

// Creates the row's widgets, which the section owns; the Row only points to them. The icon, state
// and button text stay blank until show(). It has to run before the row's button is connected.
void PermissionsSection::addRow(Row& row, const QString& title, const QString& detail) {
  auto* line = new QHBoxLayout;
  auto* text = new QVBoxLayout;
  text->setSpacing(4);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  row.icon = new QLabel;
  row.icon->setTextFormat(Qt::PlainText);
  titleRow->addWidget(row.icon);
  row.title = plainLabel(title);
  titleRow->addWidget(row.title);
  titleRow->addStretch(1);
  text->addLayout(titleRow);
  QLabel* detailLabel = caption(detail);
  detailLabel->setWordWrap(false);
  text->addWidget(detailLabel);
  line->addLayout(text);
  line->addStretch(1);
  row.state = caption({});
  row.state->setWordWrap(false);
  line->addWidget(row.state, 0, Qt::AlignVCenter);
  row.button = new QPushButton;
  line->addWidget(row.button, 0, Qt::AlignVCenter);
  // The cast relies on the constructor having installed its vertical layout before the first row
  // is added.
  static_cast<QVBoxLayout*>(layout())->addLayout(line);
}

void PermissionsSection::show(Row& row, bool granted) {
  setText(row.state, granted ? QStringLiteral("Allowed") : QStringLiteral("Required"));
  // Once granted, the button only opens the help page about the permission.
  setText(row.button, granted ? QStringLiteral("Help\u2026") : QStringLiteral("Enable\u2026"));
  // shownGranted starts at -1, which equals neither 0 nor 1, so the first call always draws the
  // icon.
  if (row.shownGranted != int(granted)) {
    row.shownGranted = int(granted);
    row.icon->setPixmap(symbolPixmap(
        granted ? Symbol::checkFilled : Symbol::circle, 16,
        granted ? QColor(40, 160, 60) : row.title->palette().color(QPalette::WindowText)));
  }
}

void PermissionsSection::refresh() {
  show(rows_[0], context_.model.screenPermission());
  show(rows_[1], context_.model.controlPermission());
}

}  // namespace kiv
