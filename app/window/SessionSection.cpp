/*
 * Mirrors the model's sharing state in a group of controls and sends the user's changes back to
 * the model. The constructor lays the widgets out without values and ties the picker and both
 * switches to model setters through `refreshAfter`. `refresh` then copies the model into the
 * widgets, so the group has no rows or summary until it first runs. No session state is kept here:
 * the model is the one source.
 */
#include "app/window/SessionSection.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/window/Widgets.h"
#include "app/window/WindowTexts.h"

namespace kiv {

using namespace window;

SessionSection::SessionSection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("This session"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(8, 8, 8, 8);

  auto* pickerRow = new QHBoxLayout;
  pickerRow->addWidget(plainLabel(QStringLiteral("Display")));
  displayPicker_ = new QComboBox;
  // Without this, a wheel turn meant to scroll the window could change the selected display
  // whenever the pointer crosses the picker.
  takeWheelOnlyWhenFocused(displayPicker_);
  displayPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Long names never widen the window: the column only scrolls vertically.
  displayPicker_->setMinimumContentsLength(12);
  pickerRow->addWidget(displayPicker_, 1);
  layout->addLayout(pickerRow);

  remoteControl_ = new QCheckBox(QStringLiteral("Allow remote keyboard and pointer input"));
  remoteControl_->setObjectName(QStringLiteral("remoteControlToggle"));
  layout->addWidget(remoteControl_);
  keepAwake_ = new QCheckBox(QStringLiteral("Keep this computer awake while sharing"));
  keepAwake_->setObjectName(QStringLiteral("keepAwakeToggle"));
  layout->addWidget(keepAwake_);

  summary_ = caption({}, TextRole::callout);
  layout->addWidget(summary_);

  hintRow_ = new QWidget;
  auto* hintLayout = new QHBoxLayout(hintRow_);
  hintLayout->setContentsMargins(0, 0, 0, 0);
  hintLayout->setSpacing(6);
  auto* hintIcon = new QLabel;
  hintIcon->setTextFormat(Qt::PlainText);
  hintIcon->setPixmap(symbolPixmap(Symbol::info, 14, secondaryColor(this)));
  hintLayout->addWidget(hintIcon, 0, Qt::AlignTop);
  hint_ = caption({}, TextRole::callout);
  hint_->setObjectName(QStringLiteral("phoneVersionHint"));
  hintLayout->addWidget(hint_, 1);
  hintRow_->setHidden(true);
  layout->addWidget(hintRow_);

  layout->addWidget(caption(QStringLiteral(
      "Your paired iPhone can view this display. Turn remote input off for viewing only. Keeping "
      "awake prevents idle sleep while sharing and keeps the display on while your iPhone is "
      "connected. While this computer sleeps, your iPhone can\u2019t reach it or wake it: wake it "
      "here, and sharing resumes in this user session.")));

  // `activated` comes from the user's choice alone, not from the `setCurrentIndex` inside
  // `setRows`, so the picker needs no signal blocker during a refresh.
  connect(displayPicker_, &QComboBox::activated, this,
          refreshAfter(this, context_, [this](int index) {
            // An index without a row yields an invalid QVariant, which `toUInt` would turn into
            // display 0; the check below keeps that from the model.
            const QVariant value = displayPicker_->itemData(index);
            if (value.isValid()) context_.model.setSelectedDisplayID(value.toUInt());
          }));
  connect(remoteControl_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.model.setRemoteInputEnabled(on);
          }));
  connect(keepAwake_, &QCheckBox::toggled, this,
          refreshAfter(this, context_, [this](bool on) { context_.model.setKeepsAwake(on); }));
}

void SessionSection::refresh() {
  const CompanionModel& model = context_.model;
  std::vector<std::pair<QString, QVariant>> rows;
  for (const ListedDisplay& display : model.displays()) {
    rows.emplace_back(qs(displayLabel(display)), QVariant::fromValue<uint>(display.id));
  }
  // Rows and selection both carry the id as `uint`, so `setRows` compares like with like. If the
  // selected display is no longer listed, the picker shows no choice and the model keeps its id.
  setRows(displayPicker_, rows, QVariant::fromValue<uint>(model.selectedDisplayID()));

  setCheckedIfDiffers(remoteControl_, model.controlEnabled());
  // The switch can be used only with a named client, control permission and a running stream
  // together. The checked state is set apart from this, so a greyed switch still shows the model's
  // value.
  setEnabledIfDiffers(remoteControl_, model.clientName().has_value() && model.controlPermission() &&
                                          model.isStreaming());
  setCheckedIfDiffers(keepAwake_, model.keepsAwake());

  const PairedDevice device{model.clientName(), model.clientAppVersion(), model.clientAppBuild(),
                            model.clientViaTailscale(), model.isSharing()};
  // One state, one sentence: with sharing off the status line alone speaks.
  const std::string summary = pairedDeviceSummary(device);
  setText(summary_, qs(summary));
  setShown(summary_, !summary.empty());
  const auto hint = phoneVersionHint(device, context_.updates.endpoint().configured()
                                                 ? context_.updates.endpoint().updateHost()
                                                 : std::string());
  // Hiding the row takes the icon away with the text; hiding the label alone would leave the icon
  // standing.
  setShown(hintRow_, hint.has_value());
  setText(hint_, hint ? qs(*hint) : QString());
}

}  // namespace kiv
