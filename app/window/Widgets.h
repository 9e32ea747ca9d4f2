#pragma once

// Small building blocks of the main window: labels that never read their text
// as markup, text roles (callout, caption, headline...), the secondary colour,
// a disclosure group, the window's drawn symbols, and setters that change a
// widget only when the value differs, so that a refresh with nothing new
// repaints nothing and never disturbs a selection or an open popup.
//
// Thread: the GUI thread.

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

namespace kiv::window {

inline QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

enum class TextRole { body, callout, caption, headline, title2 };

// Sets the font of `widget` for `role`, relative to the application's font.
void applyRole(QWidget* widget, TextRole role);
// Draws the widget's text in the secondary (dimmed) colour.
void makeSecondary(QWidget* widget);
// Draws the widget's text in `color`.
void setTextColor(QWidget* widget, const QColor& color);
QColor secondaryColor(const QWidget* widget);

// A label whose text is always plain text (never rich text, never a mnemonic).
QLabel* plainLabel(const QString& text = {}, TextRole role = TextRole::body, bool wrap = false);
// A wrapping caption in the secondary colour.
QLabel* caption(const QString& text, TextRole role = TextRole::caption);

// `text` with a word joiner (U+2060) after each "-" inside a word, for a
// wrapping label: a path or an address then wraps at its spaces and after its
// slashes (where Qt breaks anyway), never at the hyphen inside a name such as
// "pivra-companion". For display only: the mark is invisible, but it is in the
// label's text.
QString keepHyphenatedWordsWhole(const QString& text);

// Change-only setters.
void setText(QLabel* label, const QString& text);
void setText(QAbstractButton* button, const QString& text);
void setShown(QWidget* widget, bool shown);
void setEnabledIfDiffers(QWidget* widget, bool enabled);
// Silent: switches act on `toggled`, and a refresh's write is not the user's.
void setCheckedIfDiffers(QAbstractButton* button, bool checked);
// Replaces the combo's rows only when their texts or values differ, then
// selects the row whose value is `selected` (none when no row has it).
void setRows(QComboBox* combo, const std::vector<std::pair<QString, QVariant>>& rows,
             const QVariant& selected);

// A picker inside the scrolling window: the mouse wheel changes its value only
// while it has the keyboard focus; otherwise the wheel scrolls the window. It
// takes the focus on a click or Tab, not on the wheel.
void takeWheelOnlyWhenFocused(QComboBox* combo);

// The header's filled button: `fill` behind white text, rounded, with padding,
// and lighter when hovered, darker when pressed.
void styleFilledButton(QAbstractButton* button, const QColor& fill);

// The symbols the window draws for itself.
enum class Symbol { info, dotFilled, checkFilled, circle, warning, devices };
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color);

// A disclosure group: a flat toggle with an arrow and a title, and the content
// below it, shown only while expanded. `toggled` is emitted on the user's clicks
// only; `setExpanded` is silent.
class Disclosure : public QWidget {
  Q_OBJECT
 public:
  explicit Disclosure(const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* contentLayout() const { return contentLayout_; }
  QWidget* content() const { return content_; }
  QToolButton* toggle() const { return toggle_; }
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);

 signals:
  void toggled(bool expanded);

 private:
  QToolButton* toggle_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  bool expanded_ = false;  // the toggle is not checkable: only its arrow shows the state
};

}  // namespace kiv::window
