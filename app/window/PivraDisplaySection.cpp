/*
 * Builds the controls for the extra display and mirrors the model's settings in them. A toggle or
 * a choice goes to the model, and refresh() reads the settings back, so the controls show what the
 * model holds and not merely what was clicked. The size picker has one row for each entry of
 * allPivraDisplaySizes, and both directions use the row index as the position in that list.
 */
#include "app/window/PivraDisplaySection.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/window/Widgets.h"

namespace kiv {

using namespace window;

namespace {
const char* const kDescription =
    "A second desktop just for Pivra, sharp on your iPhone. Pick it in Pivra on your iPhone. "
    "No screen shows it on its own: new windows open on your other displays, and the pointer "
    "reaches it only while Use only the Pivra Display is on. Turn that on, also in Pivra on "
    "your iPhone, to move every window here; your other displays then show the same desktop, "
    "or go dark. Turning it off puts your windows back, and quitting Pivra Companion, even "
    "when it ends unexpectedly, restores your displays and windows.";
const char* const kDarkenCaption =
    "While your iPhone uses only the Pivra Display, your other displays go dark: brightness all "
    "the way down where the X server allows it, and a black screen. Using this computer\u2019s "
    "own keyboard, mouse or touchpad brings them back.";
}  // namespace

PivraDisplaySection::PivraDisplaySection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("Pivra Display"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(8, 8, 8, 8);

  display_ = new QCheckBox(QStringLiteral("Add a display sized for your iPhone"));
  display_->setObjectName(QStringLiteral("pivraDisplayToggle"));
  layout->addWidget(display_);

  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(plainLabel(QStringLiteral("Text size")));
  size_ = new QComboBox;
  takeWheelOnlyWhenFocused(size_);
  size_->setObjectName(QStringLiteral("pivraDisplaySizePicker"));
  // Rows have to stay in list order with nothing put between them, or the handler below would pick
  // the wrong size.
  for (PivraDisplaySize size : allPivraDisplaySizes) {
    size_->addItem(qs(label(size)),
                   QString::fromUtf8(rawValue(size).data(), int(rawValue(size).size())));
  }
  sizeRow->addWidget(size_, 1);
  layout->addLayout(sizeRow);

  pivraOnly_ = new QCheckBox(QStringLiteral("Use only the Pivra Display"));
  pivraOnly_->setObjectName(QStringLiteral("pivraOnlyToggle"));
  layout->addWidget(pivraOnly_);

  auto* darkenBlock = new QVBoxLayout;
  darkenBlock->setSpacing(4);
  darkenBlock->setContentsMargins(20, 0, 0, 0);
  darken_ = new QCheckBox(QStringLiteral("Darken the other displays"));
  darken_->setObjectName(QStringLiteral("darkenOtherDisplaysToggle"));
  darkenBlock->addWidget(darken_);
  darkenBlock->addWidget(caption(QString::fromUtf8(kDarkenCaption)));
  layout->addLayout(darkenBlock);

  messageRow_ = new QWidget;
  auto* messageLayout = new QHBoxLayout(messageRow_);
  messageLayout->setContentsMargins(0, 0, 0, 0);
  messageLayout->setSpacing(6);
  auto* warning = new QLabel;
  warning->setTextFormat(Qt::PlainText);
  warning->setPixmap(symbolPixmap(Symbol::warning, 14, secondaryColor(this)));
  messageLayout->addWidget(warning, 0, Qt::AlignTop);
  message_ = caption({}, TextRole::callout);
  messageLayout->addWidget(message_, 1);
  // Hidden from the start, so the warning icon doesn't appear alone before refresh() has read a
  // message.
  messageRow_->setHidden(true);
  layout->addWidget(messageRow_);

  description_ = caption({});
  layout->addWidget(description_);

  // Unlike clicked, toggled is also sent when code changes the box, so a plain setChecked() in
  // refresh() could call the model again.
  connect(display_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.model.setPivraDisplayEnabled(on);
          }));
  // activated is sent for the user's choice only, so the setCurrentIndex() in refresh() doesn't
  // reach the model.
  connect(size_, &QComboBox::activated, this, refreshAfter(this, context_, [this](int index) {
            // The range is tested while the index is still signed; cast to size_t, -1 would become
            // a huge position.
            if (index >= 0 && index < int(allPivraDisplaySizes.size())) {
              context_.model.setPivraDisplaySize(allPivraDisplaySizes[std::size_t(index)]);
            }
          }));
  connect(pivraOnly_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.model.setPivraOnlyEnabled(on);
          }));
  connect(darken_, &QCheckBox::toggled, this, refreshAfter(this, context_, [this](bool on) {
            context_.model.setDarkensOtherDisplays(on);
          }));
}

// Value and enabled state are set separately, so a disabled control still shows the stored
// setting. Support governs the display and darken boxes, the size needs the display turned on, and
// the model decides when the Pivra Display may be used alone.
void PivraDisplaySection::refresh() {
  CompanionModel& model = context_.model;
  // Read once, so the boxes and the description agree within one pass.
  const bool supported = model.pivraDisplay().isSupported();
  setCheckedIfDiffers(display_, model.pivraDisplayEnabled());
  setEnabledIfDiffers(display_, supported);

  // Finds the row of the model's size: the second entry of the list gives 1. A size that isn't in
  // the list falls back to the first row.
  int sizeIndex = 0;
  for (std::size_t i = 0; i < allPivraDisplaySizes.size(); ++i) {
    if (allPivraDisplaySizes[i] == model.pivraDisplaySize()) sizeIndex = int(i);
  }
  if (size_->currentIndex() != sizeIndex) size_->setCurrentIndex(sizeIndex);
  setEnabledIfDiffers(size_, model.pivraDisplayEnabled());

  setCheckedIfDiffers(pivraOnly_, model.pivraOnlyEnabled());
  setEnabledIfDiffers(pivraOnly_, model.canUsePivraOnly());
  setCheckedIfDiffers(darken_, model.darkensOtherDisplays());
  setEnabledIfDiffers(darken_, supported);

  const auto& message = model.pivraDisplayMessage();
  // Without a message the whole row goes, icon included, and the text is emptied so that an old
  // warning doesn't linger.
  setShown(messageRow_, message.has_value());
  setText(message_, message ? qs(*message) : QString());
  setText(description_, QString::fromUtf8(supported ? kDescription : kUnsupported));
}

}  // namespace kiv
