/*
 * Builds the pairing group once in the constructor, then keeps it current through refresh(), which
 * reads the model and the window flags and writes the result into the existing widgets. User
 * actions go the other way: a click or a choice changes the model or a flag. makeCodeArea() and
 * makeSetup() create widgets that the constructor connects, so both have to run before the connect
 * calls. refresh() also stores the link and the details it last showed: the first decides whether
 * the QR image is rebuilt, the second is what copyPairingKey() reads.
 */
#include "app/window/PairingSection.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/window/WindowTexts.h"
#include "protocol/KivProtocolError.h"

namespace kiv {

using namespace window;

namespace {

// The label's side and the white margin around it: the card is 220 + 2 * 12 = 244 on a side.
// makeCodeArea() uses the same inset for the card's layout, so the label fills the inside exactly.
constexpr int kCodeFrame = 220;
constexpr int kCodeInset = 12;

// The white rounded card behind the QR code.
class CodeCard : public QWidget {
 public:
  CodeCard() { setFixedSize(kCodeFrame + 2 * kCodeInset, kCodeFrame + 2 * kCodeInset); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The inset doubles as the corner radius, so the rounding stays inside the margin and doesn't
    // cut into the label's square.
    p.drawRoundedRect(rect(), kCodeInset, kCodeInset);
  }
};

// A labelled value: the label, then the value, selectable.
QLabel* addLabelledValue(QGridLayout* grid, int row, const QString& title) {
  grid->addWidget(plainLabel(title), row, 0, Qt::AlignLeft | Qt::AlignTop);
  QLabel* value = plainLabel();
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
  // The widget that holds the grid owns the label; callers keep the pointer only so that refresh()
  // can change its text.
  return value;
}

QWidget* setupStep(const QString& number, const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  QLabel* badge = plainLabel(number, TextRole::callout);
  QFont bold = badge->font();
  bold.setBold(true);
  badge->setFont(bold);
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(22, 22);
  // The number takes the highlight colour at full strength and the background the same colour at
  // 10 percent, so the two match under any theme.
  const QColor tint = badge->palette().color(QPalette::Highlight);
  setTextColor(badge, tint);
  badge->setAutoFillBackground(true);
  // Copied after the text colour is set, because setPalette() replaces the label's own palette and
  // an earlier copy could bring the old text colour back.
  QPalette palette = badge->palette();
  QColor fill = tint;
  fill.setAlphaF(0.1);
  palette.setColor(QPalette::Window, fill);
  badge->setPalette(palette);
  layout->addWidget(badge, 0, Qt::AlignTop);
  layout->addWidget(plainLabel(text, TextRole::body, true), 1);
  return row;
}

}  // namespace

QPixmap pairingQRPixmap(const QrBitmap& bitmap, int frame) {
  const int modules = bitmap.size / kQrPixelsPerModule;
  // A bitmap less than one module wide divides down to 0 modules and gives a null pixmap. The
  // second test asks for one entry per pixel, which keeps every index computed in the loop inside
  // the buffer; the product is taken in size_t so that a large side doesn't overflow int.
  if (modules <= 0 || bitmap.pixels.size() < std::size_t(bitmap.size) * std::size_t(bitmap.size)) {
    return {};
  }
  QImage small(modules, modules, QImage::Format_Grayscale8);
  const int centre = kQrPixelsPerModule / 2;
  for (int y = 0; y < modules; ++y) {
    uchar* line = small.scanLine(y);
    for (int x = 0; x < modules; ++x) {
      // Reads the middle of the module, away from its edges. With 8 pixels a module the centre is
      // 4, so in a bitmap 232 wide the module at x 2, y 1 is read at column 20, row 12: 12 * 232 +
      // 20 = 2804.
      const std::size_t at = std::size_t(y * kQrPixelsPerModule + centre) * bitmap.size +
                             std::size_t(x * kQrPixelsPerModule + centre);
      line[x] = bitmap.pixels[at] < 128 ? 0 : 255;
    }
  }
  // Whole division keeps all modules equally wide: 37 modules in a frame of 220 get 5 pixels each,
  // 185 in total, and the label centres the result. With more modules than frame pixels the factor
  // is held at 1, and the pixmap is then larger than the frame.
  const int perModule = std::max(1, frame / modules);
  return QPixmap::fromImage(small.scaled(modules * perModule, modules * perModule,
                                         Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

// Makes the edit look like a label, with no frame, background, margin or scroll bars. As nothing
// can be scrolled into view by a bar, the height has to follow the text, which is the work of
// fitHeight().
WrappingText::WrappingText(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // A long run without spaces would otherwise continue past the right edge, where no scroll bar
  // could bring it back.
  setWordWrapMode(QTextOption::WrapAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  document()->setDocumentMargin(0);
}

void WrappingText::setTextIfDiffers(const QString& text) {
  // refresh() calls this each time. Setting the same text again would drop the user's selection,
  // so equal text returns early.
  if (toPlainText() == text) return;
  setPlainText(text);
  // New text alone doesn't resize the widget, so the height is fitted here as well as in
  // resizeEvent().
  fitHeight();
}

QSize WrappingText::sizeHint() const {
  // The height holds for the width the document was last laid out at; the 2 extra pixels match
  // those in fitHeight().
  return {QTextEdit::sizeHint().width(), int(document()->size().height()) + 2};
}

QSize WrappingText::minimumSizeHint() const {
  // The width may shrink to 40 because the text wraps anywhere, but the height stays that of the
  // whole text.
  return {40, sizeHint().height()};
}

void WrappingText::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  fitHeight();
}

void WrappingText::fitHeight() {
  // The width has to be set before the size is read, since the height depends on where the lines
  // break.
  document()->setTextWidth(viewport()->width());
  const int height = int(document()->size().height()) + 2;
  // setFixedHeight() can cause another resize event, which leads back here; the second pass finds
  // the height already right and stops.
  if (this->height() != height) setFixedHeight(height);
}

// Creates and connects the widgets but doesn't call refresh(), so texts and visibility that depend
// on the model are not set until the first refresh().
PairingSection::PairingSection(WindowContext& context, QWidget* parent)
    : QGroupBox(QStringLiteral("Pair your iPhone"), parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  layout->setContentsMargins(8, 8, 8, 8);

  // The route picker: two segments.
  auto* picker = new QWidget;
  picker->setObjectName(QStringLiteral("pairingRoutePicker"));
  picker->setAccessibleName(QStringLiteral("Connect from"));
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  localRoute_ = new QPushButton(QStringLiteral("Same network"));
  tailscaleRoute_ = new QPushButton(QStringLiteral("Anywhere with Tailscale"));
  routes_ = new QButtonGroup(this);
  routes_->setExclusive(true);
  for (QPushButton* segment : {localRoute_, tailscaleRoute_}) {
    segment->setCheckable(true);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    segments->addWidget(segment);
  }
  // The route's enum value serves as the button id, so the click handler can cast the id back and
  // refresh() can find the button by route. QButtonGroup takes -1 to mean "assign an id", so no
  // route may have that value.
  routes_->addButton(localRoute_, int(PairingRoute::localNetwork));
  routes_->addButton(tailscaleRoute_, int(PairingRoute::tailscale));
  layout->addWidget(picker);

  codeArea_ = makeCodeArea();
  layout->addWidget(codeArea_);
  setup_ = makeSetup();
  layout->addWidget(setup_);

  // idClicked is sent for clicks only, so the setChecked() in refresh() doesn't come back here and
  // set the route again.
  connect(routes_, &QButtonGroup::idClicked, this, refreshAfter(this, context_, [this](int id) {
            context_.model.setPairingRoute(static_cast<PairingRoute>(id));
          }));
  connect(networkPicker_, &QComboBox::activated, this,
          refreshAfter(this, context_, [this](int index) {
            // The data is the address id that refresh() pairs with each label. A row without data
            // leaves the selection as it was.
            const QVariant value = networkPicker_->itemData(index);
            if (value.isValid())
              context_.model.setSelectedAddressID(value.toString().toStdString());
          }));
  connect(manual_, &Disclosure::toggled, this, refreshAfter(this, context_, [this](bool expanded) {
            // refresh() sets the disclosure from this flag, so a change that wasn't stored here
            // would be undone by the next refresh.
            context_.flags.showingManualDetails = expanded;
            // Opening or closing the details forgets an earlier copy.
            context_.flags.pairingKeyCopied = false;
          }));
  connect(copyKey_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { copyPairingKey(); }));
  connect(getTailscale_, &QPushButton::clicked, this, [this] {
    // Without an open function the button does nothing. Nothing shown in this section changes, so
    // there is no refresh afterwards.
    if (auto open = context_.open) open(kTailscaleDownloadURL);
  });
  connect(checkAgain_, &QPushButton::clicked, this,
          refreshAfter(this, context_, [this] { context_.model.refresh(false); }));
}

// The card and the busy square share one row, and refresh() shows one or the other. The returned
// widget has no parent until the constructor adds it to the section's layout.
QWidget* PairingSection::makeCodeArea() {
  auto* area = new QWidget;
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* row = new QHBoxLayout;
  row->setSpacing(22);
  qrFrame_ = new CodeCard;
  auto* cardLayout = new QVBoxLayout(qrFrame_);
  cardLayout->setContentsMargins(kCodeInset, kCodeInset, kCodeInset, kCodeInset);
  qr_ = new QLabel;
  qr_->setTextFormat(Qt::PlainText);
  qr_->setAlignment(Qt::AlignCenter);
  qr_->setFixedSize(kCodeFrame, kCodeFrame);
  qr_->setAccessibleName(QStringLiteral("Pairing QR code"));
  cardLayout->addWidget(qr_);
  row->addWidget(qrFrame_, 0, Qt::AlignTop);

  progress_ = new QWidget;
  progress_->setFixedSize(kCodeFrame, kCodeFrame);
  auto* progressLayout = new QVBoxLayout(progress_);
  auto* busy = new QProgressBar;
  // An empty range turns the bar into a busy indicator without a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedWidth(120);
  progressLayout->addWidget(busy, 0, Qt::AlignCenter);
  row->addWidget(progress_, 0, Qt::AlignTop);

  auto* details = new QVBoxLayout;
  details->setSpacing(12);
  routeText_ = plainLabel({}, TextRole::body, true);
  details->addWidget(routeText_);

  tailscaleRow_ = new QWidget;
  auto* tailscaleGrid = new QGridLayout(tailscaleRow_);
  tailscaleGrid->setContentsMargins(0, 0, 0, 0);
  tailscaleAddress_ = addLabelledValue(tailscaleGrid, 0, QStringLiteral("Tailscale address"));
  tailscaleGrid->setColumnStretch(1, 1);
  details->addWidget(tailscaleRow_);

  networkRow_ = new QWidget;
  auto* networkLayout = new QHBoxLayout(networkRow_);
  networkLayout->setContentsMargins(0, 0, 0, 0);
  networkLayout->addWidget(plainLabel(QStringLiteral("Network address")));
  networkPicker_ = new QComboBox;
  takeWheelOnlyWhenFocused(networkPicker_);
  networkPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Long names never widen the window: the column only scrolls vertically.
  networkPicker_->setMinimumContentsLength(12);
  networkLayout->addWidget(networkPicker_, 1);
  details->addWidget(networkRow_);

  port_ = caption({});
  details->addWidget(port_);
  details->addWidget(caption(
      QStringLiteral("This code is a pairing credential. Only share it with your own devices.")));
  details->addStretch(1);
  row->addLayout(details, 1);
  column->addLayout(row);

  manual_ = new Disclosure(QStringLiteral("Show manual pairing details"));
  // A widget of its own inside the disclosure, so that refresh() can hide the details when there
  // are none without changing whether the disclosure is open.
  manualContent_ = new QWidget;
  auto* manual = new QVBoxLayout(manualContent_);
  manual->setContentsMargins(0, 10, 0, 0);
  manual->setSpacing(10);
  manual->addWidget(caption(
      QStringLiteral("Enter these in Pivra\u2019s Enter pairing details form on your iPhone.")));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  host_ = addLabelledValue(grid, 0, QStringLiteral("Host"));
  manualPort_ = addLabelledValue(grid, 1, QStringLiteral("Port"));
  grid->setColumnStretch(1, 1);
  manual->addLayout(grid);
  QLabel* keyTitle = plainLabel(QStringLiteral("Pairing key"), TextRole::caption);
  QFont semibold = keyTitle->font();
  semibold.setWeight(QFont::DemiBold);
  keyTitle->setFont(semibold);
  manual->addWidget(keyTitle);
  key_ = new WrappingText;
  key_->setObjectName(QStringLiteral("manualPairingKey"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The key is set at 12/13 of the section's font size, so 13 points gives 12. A font sized in
  // pixels reports -1 points, and the floor of 6 keeps the result valid then.
  mono.setPointSizeF(std::max(6.0, font().pointSizeF() * 12.0 / 13.0));
  key_->setFont(mono);
  manual->addWidget(key_);
  // Has no text yet: refresh() writes it, as it depends on whether the key was copied.
  copyKey_ = new QPushButton;
  copyKey_->setObjectName(QStringLiteral("copyPairingKeyButton"));
  manual->addWidget(copyKey_, 0, Qt::AlignLeft);
  manual_->contentLayout()->addWidget(manualContent_);
  column->addWidget(manual_);
  return area;
}

// The steps are fixed text, so only the two buttons are kept as fields for the constructor to
// connect. refresh() shows or hides the whole widget and changes nothing inside it.
QWidget* PairingSection::makeSetup() {
  auto* setup = new QWidget;
  auto* column = new QVBoxLayout(setup);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(plainLabel(QStringLiteral("Use Pivra away from home"), TextRole::headline));
  QLabel* intro = plainLabel(
      QStringLiteral("Pivra connects through Tailscale, a private network for your own devices "
                     "that\u2019s free for personal use. Set it up once."),
      TextRole::body, true);
  makeSecondary(intro);
  column->addWidget(intro);
  column->addWidget(setupStep(QStringLiteral("1"),
                              QStringLiteral("Install Tailscale on this computer and sign in.")));
  column->addWidget(setupStep(
      QStringLiteral("2"),
      QStringLiteral("Install Tailscale on your iPhone and sign in with the same account.")));
  column->addWidget(
      setupStep(QStringLiteral("3"),
                QStringLiteral("Keep Tailscale on. Your Tailscale pairing code appears here.")));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  getTailscale_ = new QPushButton(QStringLiteral("Get Tailscale for Linux"));
  getTailscale_->setDefault(true);
  buttons->addWidget(getTailscale_);
  checkAgain_ = new QPushButton(QStringLiteral("Check again"));
  checkAgain_->setObjectName(QStringLiteral("checkTailscaleButton"));
  buttons->addWidget(checkAgain_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return setup;
}

void PairingSection::copyPairingKey() {
  // Uses the details stored by the last refresh() instead of asking the model again, so the key
  // copied is the one on screen. Without details neither the clipboard nor the flag changes.
  if (!shownInfo_) return;
  const QString token = qs(shownInfo_->token);
  // The flag is false both when there is no copy service and when the copy fails, and the button
  // then keeps offering to copy.
  context_.flags.pairingKeyCopied = context_.services.copyText && context_.services.copyText(token);
}

// May be called any number of times. The order matters: the pixmap is settled before the choice
// between card and busy bar, and overWiFi_ before the texts that use it.
void PairingSection::refresh() {
  CompanionModel& model = context_.model;
  const PairingRoute route = model.pairingRoute();
  const auto tailscale = model.tailscaleAddress();
  // The route can change by other means than a click, so the segment is brought in line with the
  // model. The button found is used without a null test: each route needs its button added in the
  // constructor.
  if (QAbstractButton* checked = routes_->button(int(route)); !checked->isChecked()) {
    checked->setChecked(true);
  }

  // The local route keeps the code area even when it has no address yet; the busy bar then stands
  // where the code would be.
  const bool showSetup = route == PairingRoute::tailscale && !tailscale;
  setShown(setup_, showSetup);
  setShown(codeArea_, !showSetup);

  // The code, rebuilt only when the link changes.
  std::optional<KivPairingInfo> info = model.pairingInfo();
  std::optional<std::string> link;
  if (info) {
    try {
      link = info->pairingURL();
    } catch (const KivProtocolException&) {
      // Details that can't be made into a link are dropped whole, so the manual details are hidden
      // too and copying does nothing.
      info.reset();
    }
  }
  // Going from a link to none also counts as a change, and the empty pixmap then clears the old
  // code.
  if (link != shownLink_) {
    shownLink_ = link;
    QPixmap pixmap;
    if (link) {
      if (auto image = model.pairingQRImage()) pixmap = pairingQRPixmap(image->bitmap, kCodeFrame);
      ++codeBuilds_;
    }
    qr_->setPixmap(pixmap);
  }
  // A link isn't enough: if the model gave no image, or pairingQRPixmap() returned null for it,
  // the busy bar stays.
  const bool hasCode = shownLink_ && !qr_->pixmap().isNull();
  setShown(qrFrame_, hasCode);
  setShown(progress_, !hasCode);

  // Wi-Fi or another network: asked of the system only when the addresses or
  // the choice among them change.
  const std::vector<LocalAddress>& addresses = model.addresses();
  // wordsFor_ starts without a value, which differs from any list, even an empty one, so the first
  // refresh always works the wording out.
  if (wordsFor_ != addresses || wordsForSelection_ != model.selectedAddressID()) {
    wordsFor_ = addresses;
    wordsForSelection_ = model.selectedAddressID();
    const auto local =
        pairingAddress(PairingRoute::localNetwork, addresses, model.selectedAddressID());
    const auto kinds = context_.services.interfaceKinds;
    // Without a local address the result is false and the system isn't asked. Without a lookup
    // service an empty set of kinds is passed.
    overWiFi_ = local && reachedOverWiFi(*local, addresses, kinds ? kinds() : InterfaceKinds());
  }
  setText(localRoute_, overWiFi_ ? QStringLiteral("Same Wi-Fi") : QStringLiteral("Same network"));

  // Needs the address as well as the route. While the set-up is shown this is false and the local
  // wording is chosen below, but the code area that holds it is hidden.
  const bool tailscaleRoute = route == PairingRoute::tailscale && tailscale;
  setText(routeText_,
          tailscaleRoute
              ? QStringLiteral("Scan this code in Pivra once. Your iPhone can then connect from "
                               "anywhere while Tailscale is on for both devices.")
          : overWiFi_ ? QStringLiteral("Open Pivra on your iPhone and scan this code while both "
                                       "devices use the same Wi-Fi.")
                      : QStringLiteral("Open Pivra on your iPhone and scan this code while both "
                                       "devices use the same network."));
  setShown(tailscaleRow_, tailscaleRoute);
  setShown(networkRow_, !tailscaleRoute);
  setText(tailscaleAddress_, tailscale ? qs(tailscale->host) : QString());
  std::vector<std::pair<QString, QVariant>> rows;
  for (const LocalAddress& address : model.pairingAddresses()) {
    rows.emplace_back(qs(addressLabel(address)), qs(address.id()));
  }
  setRows(networkPicker_, rows, qs(model.selectedAddressID()));

  const auto port = model.port();
  setShown(port_, port.has_value());
  setText(port_, port ? QStringLiteral("Port %1").arg(*port) : QString());

  // Manual details.
  manual_->setExpanded(context_.flags.showingManualDetails);
  // Stored even when empty, so copyPairingKey() can't use details from an earlier pass.
  shownInfo_ = info;
  setShown(manualContent_, info.has_value());
  setText(host_, info ? qs(info->host) : QString());
  setText(manualPort_, info ? QString::number(info->port) : QString());
  // Without details the key is cleared as well as hidden, so an old one doesn't stay in the
  // widget.
  key_->setTextIfDiffers(info ? qs(info->token) : QString());
  setText(copyKey_, context_.flags.pairingKeyCopied ? QStringLiteral("Pairing key copied")
                                                    : QStringLiteral("Copy pairing key"));
}

}  // namespace kiv
