// How the window behaves and looks where a test can see it: the header's filled
// button, a disclosure that only turns its arrow, pickers that leave the wheel
// to the window unless focused, and the pairing code brought into view.
//
// With PIVRA_SCREENSHOT_DIR set, the header and an expanded disclosure are
// saved there as PNG files for review.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QWheelEvent>
#include <cstdlib>

#include "app/window/ConnectionSection.h"
#include "app/window/HeaderSection.h"
#include "app/window/PairingSection.h"
#include "app/window/PivraDisplaySection.h"
#include "app/window/SessionSection.h"
#include "app/window/Widgets.h"
#include "tests/app/WindowFixture.h"

namespace kiv {
namespace {

using test::WindowFixture;

void saveScreenshot(QWidget& widget, const char* name) {
  if (const char* folder = std::getenv("PIVRA_SCREENSHOT_DIR")) {
    widget.grab().save(QString::fromUtf8(folder) + "/" + name);
  }
}

int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

TEST(WindowLook, HeaderButtonIsFilledRoundedAndPadded) {
  WindowFixture f;
  f.launch();
  f.window->show();
  for (const bool requested : {false, true}) {
    SCOPED_TRACE(requested);
    f.model->setSharingRequested(requested);
    f.settle();
    QApplication::processEvents();
    QPushButton* button = f.window->header()->sharingButton();
    const QColor fill =
        requested ? HeaderSection::stopTint() : QApplication::palette().color(QPalette::Highlight);
    const QImage drawn = button->grab().toImage();
    ASSERT_FALSE(drawn.isNull());
    // Inside the padding, above the text: the fill.
    EXPECT_LT(distance(drawn.pixelColor(drawn.width() / 2, 3), fill), 40);
    // A rounded corner: in the header as drawn, the button's very corner shows
    // the window behind it, not the fill.
    HeaderSection& header = *f.window->header();
    const QImage whole = header.grab().toImage();
    const QPoint corner = button->mapTo(&header, QPoint(0, 0));
    EXPECT_GT(distance(whole.pixelColor(corner), fill), 40);
    // Padding around the text, in both directions.
    const QFontMetrics metrics(button->font());
    EXPECT_GE(button->height(), metrics.height() + 12);
    EXPECT_GE(button->width(), metrics.horizontalAdvance(button->text()) + 32);
    saveScreenshot(*f.window->header(),
                   requested ? "header-stop-sharing.png" : "header-start-sharing.png");
  }
  f.window->hide();
}

TEST(WindowLook, AnExpandedDisclosureOnlyTurnsItsArrow) {
  WindowFixture f;
  f.launch();
  f.window->show();
  window::Disclosure& d = *f.window->connection()->diagnostics();
  QToolButton* toggle = d.toggle();
  const QImage collapsed = toggle->grab().toImage();
  QTest::mouseClick(toggle, Qt::LeftButton);
  f.settle();
  QApplication::processEvents();
  EXPECT_TRUE(d.expanded());
  EXPECT_FALSE(d.content()->isHidden());
  EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(toggle->isDown());
  // Away from the arrow, the expanded toggle is drawn as the collapsed one: no
  // pressed-button background.
  const QImage expanded = toggle->grab().toImage();
  ASSERT_EQ(expanded.size(), collapsed.size());
  for (const QPoint at :
       {QPoint(expanded.width() - 2, 2), QPoint(expanded.width() - 2, expanded.height() / 2),
        QPoint(expanded.width() / 2, 1)}) {
    EXPECT_EQ(expanded.pixelColor(at), collapsed.pixelColor(at)) << at.x() << "," << at.y();
  }
  f.window->scrollArea()->ensureWidgetVisible(&d, 0, 0);
  QApplication::processEvents();
  saveScreenshot(d, "disclosure-expanded.png");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(d.expanded());
  EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
  f.window->hide();
}

// True when the widget accepted the wheel. A wheel left unaccepted goes on to
// the parents, up to the scroll area (Qt does so for the user's own wheel).
bool wheelDown(QWidget* widget) {
  const QPoint centre = widget->rect().center();
  QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
  return event.isAccepted();
}

TEST(WindowLook, PickersTakeTheWheelOnlyWhenFocused) {
  WindowFixture f;
  f.sim.displayNames[2] = "Studio Display";
  f.launch();
  f.window->show();
  f.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
  f.settle();
  struct Case {
    const char* what;
    QComboBox* picker;
  };
  const Case cases[] = {
      {"Display", f.window->session()->displayPicker()},
      {"Text size", f.window->pivraDisplay()->sizePicker()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.picker->setEnabled(true);
    ASSERT_GE(c.picker->count(), 2);
    c.picker->setCurrentIndex(0);
    QSignalSpy activated(c.picker, &QComboBox::activated);
    const std::uint32_t display = f.model->selectedDisplayID();
    const PivraDisplaySize size = f.model->pivraDisplaySize();
    f.window->setFocus();
    ASSERT_FALSE(c.picker->hasFocus());
    EXPECT_FALSE(wheelDown(c.picker));  // left for the window to scroll
    EXPECT_EQ(c.picker->currentIndex(), 0);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(f.model->selectedDisplayID(), display);  // the streamed display stays
    EXPECT_EQ(f.model->pivraDisplaySize(), size);
    EXPECT_EQ(c.picker->focusPolicy(), Qt::StrongFocus);  // the wheel does not focus it

    // Focused by the user: the wheel is the picker's.
    c.picker->setFocus();
    ASSERT_TRUE(c.picker->hasFocus());
    EXPECT_TRUE(wheelDown(c.picker));
    EXPECT_EQ(c.picker->currentIndex(), 1);
    EXPECT_EQ(activated.count(), 1);
    c.picker->setCurrentIndex(0);
  }
  f.window->hide();
}

TEST(WindowLook, ThePairingCodeComesIntoViewWhenItAppears) {
  WindowFixture f;
  f.launch();
  f.window->show();
  f.settle();
  QApplication::processEvents();
  QScrollArea* scroll = f.window->scrollArea();
  ASSERT_EQ(scroll->verticalScrollBar()->value(), 0);
  f.startAndWaitReady();
  QApplication::processEvents();
  QLabel* code = f.window->pairing()->qrCode();
  ASSERT_FALSE(code->pixmap().isNull());
  const QRect inViewport(code->mapTo(scroll->viewport(), QPoint()), code->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport))
      << inViewport.y() << " in " << scroll->viewport()->height();
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

  // Once shown, the window is the user's to scroll: a later refresh leaves it.
  scroll->verticalScrollBar()->setValue(0);
  f.settle();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  f.window->hide();
}

// The text a label shows, without the invisible marks that keep words whole.
std::string shownText(const QLabel& label) {
  return QString(label.text()).remove(QChar(0x2060)).toStdString();
}

// The lines a wrapping label's text breaks into at `width` pixels in its font,
// by the rule QLabel wraps with.
std::vector<QString> wrappedLines(const QLabel& label, int width) {
  QTextLayout layout(label.text(), label.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::vector<QString> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines.push_back(label.text().mid(line.textStart(), line.textLength()));
  }
  layout.endLayout();
  return lines;
}

TEST(WindowLook, AFailedOpenerSaysSoInTheWindow) {
  WindowFixture f;
  f.launch();
  f.startAndWaitReady();
  HeaderSection& header = *f.window->header();
  EXPECT_TRUE(header.problemLabel()->isHidden());
  f.openSucceeds = false;
  f.window->pairing()->getTailscaleButton()->click();
  f.settle();
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_FALSE(header.problemLabel()->isHidden());
  EXPECT_EQ(shownText(*header.problemLabel()), MainWindow::openFailedText(kTailscaleDownloadURL));
  // An opener outside the window (the permission rows' help page) reports here too,
  // with where the page is.
  const std::string path = "/usr/share/pivra-companion/help/permissions.html";
  f.window->showOpenResult(false, "the help page", path);
  EXPECT_EQ(shownText(*header.problemLabel()),
            "Couldn\u2019t open the help page: no browser or file manager answered (xdg-open). "
            "Open it yourself: " +
                path);
  // However narrow the window, the path wraps after a slash, never inside a
  // name: every line but the last ends at a space or a slash.
  const QFontMetrics metrics(header.problemLabel()->font());
  const int widest = std::max(metrics.horizontalAdvance(QStringLiteral("pivra-companion/")),
                              metrics.horizontalAdvance(QStringLiteral("permissions.html")));
  std::vector<std::string> badBreaks;
  for (int width = widest + 8; width <= 40 * widest; width += 7) {
    const auto lines = wrappedLines(*header.problemLabel(), width);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const QChar end = lines[i].back();
      if (end == u' ' || end == u'/') continue;
      badBreaks.push_back("at " + std::to_string(width) + " px: \"" + lines[i].toStdString() +
                          "\" | \"" + lines[i + 1].toStdString() + "\"");
    }
  }
  EXPECT_TRUE(badBreaks.empty()) << badBreaks.size() << " breaks inside a word, first "
                                 << badBreaks.front();
  // A refresh with nothing new keeps it; the next status clears it.
  f.settle();
  EXPECT_FALSE(header.problemLabel()->isHidden());
  f.model->setStatus("Sharing is off.");
  f.settle();
  EXPECT_TRUE(header.problemLabel()->isHidden());

  // The next success clears it too.
  f.window->pairing()->getTailscaleButton()->click();
  f.settle();
  EXPECT_FALSE(header.problemLabel()->isHidden());
  f.openSucceeds = true;
  f.window->pairing()->getTailscaleButton()->click();
  f.settle();
  EXPECT_TRUE(header.problemLabel()->isHidden());
}

}  // namespace
}  // namespace kiv
