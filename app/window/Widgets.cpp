/*
 * Supplies the labels, fonts, colours, symbols and setters that the window's sections are built
 * from. A section creates its labels through `plainLabel` and `caption`, which apply the font role
 * and, for captions, the dimmed colour. On a refresh it uses the setters, which compare with the
 * widget before writing. The free functions keep no state between calls, so the widget itself is
 * the record of what was last shown.
 */
#include "app/window/Widgets.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

namespace kiv::window {

namespace {

// Passes a wheel over an unfocused combo on to its parents (the scroll area).
class WheelOnlyWhenFocused : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the event through: other events, and a wheel over a focused combo,
    // reach it as usual.
    if (event->type() != QEvent::Wheel) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->hasFocus()) return false;
    // Not delivered to the combo, and not accepted: Qt offers it to the parents.
    event->ignore();
    return true;
  }
};

}  // namespace

void takeWheelOnlyWhenFocused(QComboBox* combo) {
  // StrongFocus leaves out the wheel. A combo's default policy also takes focus on a wheel turn,
  // and the filter would then find it focused and let the turn change the value.
  combo->setFocusPolicy(Qt::StrongFocus);
  // The combo is the filter's parent and deletes it, so the caller has nothing to keep.
  combo->installEventFilter(new WheelOnlyWhenFocused(combo));
}

void styleFilledButton(QAbstractButton* button, const QColor& fill) {
  const auto css = [](const QColor& c) { return c.name(QColor::HexRgb); };
  button->setAutoFillBackground(false);
  // The factors are percentages of the colour's HSV value: a fill with value 200 gets 160 for the
  // border and pressed state (200 / 1.25) and 224 when hovered (200 × 1.12).
  button->setStyleSheet(
      QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %2;"
                     " border-radius: 6px; padding: 6px 16px; font-weight: 600; }"
                     " QPushButton:hover { background-color: %3; }"
                     " QPushButton:pressed { background-color: %2; }"
                     " QPushButton:focus { border-color: %4; }"
                     " QPushButton:disabled { background-color: %5; color: %6; }")
          .arg(css(fill), css(fill.darker(125)), css(fill.lighter(112)), css(fill.lighter(150)),
               css(fill.lighter(140)), css(QColor(255, 255, 255, 200))));
}

void applyRole(QWidget* widget, TextRole role) {
  // Starting from the application's font, not the widget's, keeps repeated calls from shrinking
  // the text further each time.
  QFont font = QApplication::font();
  // `pointSizeF` is -1 for a font sized in pixels; 10 stands in so that the scaled sizes stay
  // positive.
  const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
  // The factors are sizes on a 13-point base: at 13 points callout is 12, caption 10.5 and title2
  // 17; at 10 points they are about 9.2, 8.1 and 13.1.
  switch (role) {
    case TextRole::body:
      break;
    case TextRole::callout:
      font.setPointSizeF(base * 12.0 / 13.0);
      break;
    case TextRole::caption:
      font.setPointSizeF(base * 10.5 / 13.0);
      break;
    case TextRole::headline:
      font.setBold(true);
      break;
    case TextRole::title2:
      font.setPointSizeF(base * 17.0 / 13.0);
      font.setBold(true);
      break;
  }
  widget->setFont(font);
}

QColor secondaryColor(const QWidget* widget) {
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  const QColor text = palette.color(QPalette::WindowText);
  const QColor back = palette.color(QPalette::Window);
  // Mixes 55% text with 45% background, so it dims in light and dark themes alike: black on white
  // gives 114 per channel, white on black gives 140.
  return QColor((text.red() * 55 + back.red() * 45) / 100,
                (text.green() * 55 + back.green() * 45) / 100,
                (text.blue() * 55 + back.blue() * 45) / 100);
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  // Different widgets take their text colour from different roles, so all three are set. No colour
  // group is named, so the disabled state gets the same colour too.
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

void makeSecondary(QWidget* widget) {
  // Works from the widget's current colour, so call it once per widget: black on white becomes
  // 114, and a second call would fade it to 177.
  setTextColor(widget, secondaryColor(widget));
}

QLabel* plainLabel(const QString& text, TextRole role, bool wrap) {
  auto* label = new QLabel;
  // Qt's default format guesses whether a text is markup. Plain text shows strings from elsewhere,
  // such as release notes, literally.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(wrap);
  applyRole(label, role);
  return label;
}

QLabel* caption(const QString& text, TextRole role) {
  QLabel* label = plainLabel(text, role, true);
  makeSecondary(label);
  return label;
}

QString keepHyphenatedWordsWhole(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    out += text[i];
    // Both neighbours must be letters or digits: in "pivra-companion --quiet" the first hyphen
    // gets the joiner and the two before "quiet" do not.
    if (text[i] == u'-' && i > 0 && i + 1 < text.size() && text[i - 1].isLetterOrNumber() &&
        text[i + 1].isLetterOrNumber()) {
      out += QChar(0x2060);
    }
  }
  return out;
}

void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setText(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

void setShown(QWidget* widget, bool shown) {
  // `isHidden` is the widget's own flag. `isVisible` would also be false while a parent is hidden,
  // and so would not tell whether this widget needs a change.
  if (widget->isHidden() == shown) widget->setVisible(shown);
}

void setEnabledIfDiffers(QWidget* widget, bool enabled) {
  if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

void setCheckedIfDiffers(QAbstractButton* button, bool checked) {
  if (button->isChecked() == checked) return;
  // Without the blocker this write would emit `toggled`, and the section's handler would pass it
  // to the model as if the user had clicked.
  const QSignalBlocker silent(button);
  button->setChecked(checked);
}

void setRows(QComboBox* combo, const std::vector<std::pair<QString, QVariant>>& rows,
             const QVariant& selected) {
  bool same = combo->count() == static_cast<int>(rows.size());
  for (int i = 0; same && i < combo->count(); ++i) {
    same = combo->itemText(i) == rows[i].first && combo->itemData(i) == rows[i].second;
  }
  if (!same) {
    combo->clear();
    for (const auto& [text, value] : rows) combo->addItem(text, value);
  }
  // Looked up after any rebuild, since clearing and refilling moves the current row. With
  // duplicate values the first row wins; with no match the index is -1, which clears the
  // selection.
  const int index = combo->findData(selected);
  if (combo->currentIndex() != index) combo->setCurrentIndex(index);
}

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // Coordinates are fractions of `size`, so symbols scale as a whole: at 14 pixels this box starts
  // at 1.12 and is 11.76 wide, and the pen is about 1.17. Below 12 pixels the pen stays at 1.
  const QRectF box(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
  QPen pen(color, std::max(1.0, s / 12.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  switch (symbol) {
    case Symbol::info: {
      p.setPen(pen);
      p.drawEllipse(box);
      // The ring is drawn before the brush is set, or it would be filled and swallow the dot and
      // stem.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(s * 0.5, s * 0.3), s * 0.06, s * 0.06);
      p.drawRoundedRect(QRectF(s * 0.44, s * 0.42, s * 0.12, s * 0.34), s * 0.04, s * 0.04);
      break;
    }
    case Symbol::dotFilled:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6));
      break;
    case Symbol::checkFilled: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      QPen white(Qt::white, std::max(1.5, s / 9.0));
      white.setCapStyle(Qt::RoundCap);
      white.setJoinStyle(Qt::RoundJoin);
      p.setPen(white);
      QPainterPath tick;
      tick.moveTo(s * 0.3, s * 0.52);
      tick.lineTo(s * 0.45, s * 0.67);
      tick.lineTo(s * 0.72, s * 0.37);
      // Clears the disc's brush first, as Qt would otherwise fill the open tick as if its ends
      // were joined.
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
      break;
    }
    case Symbol::circle:
      p.setPen(pen);
      p.drawEllipse(box);
      break;
    case Symbol::warning: {
      QPainterPath triangle;
      triangle.moveTo(s * 0.5, s * 0.1);
      triangle.lineTo(s * 0.92, s * 0.86);
      triangle.lineTo(s * 0.08, s * 0.86);
      triangle.closeSubpath();
      p.setPen(pen);
      p.drawPath(triangle);
      p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
      // The round cap turns this single point into a dot as wide as the pen.
      p.drawPoint(QPointF(s * 0.5, s * 0.74));
      break;
    }
    case Symbol::devices: {
      // A laptop and a phone beside it.
      p.setPen(pen);
      p.drawRoundedRect(QRectF(s * 0.1, s * 0.2, s * 0.56, s * 0.4), s * 0.04, s * 0.04);
      p.drawLine(QPointF(s * 0.02, s * 0.68), QPointF(s * 0.74, s * 0.68));
      p.drawRoundedRect(QRectF(s * 0.72, s * 0.34, s * 0.22, s * 0.42), s * 0.05, s * 0.05);
      break;
    }
  }
  return pixmap;
}

Disclosure::Disclosure(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toggle_ = new QToolButton;
  toggle_->setText(title);
  toggle_->setAutoRaise(true);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setArrowType(Qt::RightArrow);
  layout->addWidget(toggle_, 0, Qt::AlignLeft);
  content_ = new QWidget;
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  content_->setHidden(true);
  layout->addWidget(content_);
  connect(toggle_, &QToolButton::clicked, this, [this] {
    // The state changes before the signal goes out, so a listener that asks `expanded()` gets the
    // new value.
    setExpanded(!expanded_);
    emit toggled(expanded_);
  });
}

void Disclosure::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded);
}

}  // namespace kiv::window
