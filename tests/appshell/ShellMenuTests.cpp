/*
 * Tests the tray menu and tray icon through a whole shell on the simulated session: the tests
 * change the model or trigger menu entries, then read back the entry texts, enabled states and
 * icon pixels. The model and the update checker hold the state, and the menu and icon follow it
 * through queued work, so a test calls settle between a change and a look at the menu. Effects
 * that must happen inside the trigger itself are checked without settling. Update checks stay open
 * until the test completes the fetch by its index. Two tests on the computer's name build the menu
 * directly on a model, without the shell.
 */
#include <gtest/gtest.h>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenuBar>
#include <QRegularExpression>

#include "app/shell/CompanionMenu.h"
#include "app/shell/TrayIcon.h"
#include "tests/appshell/ShellFixture.h"

namespace kiv {
namespace {

using test::settle;
using test::ShellFixture;

// Renders at a fixed size and pixel format, because QIcon has no equality of its own while two
// QImages compare pixel by pixel.
QImage shown(const QIcon& icon) {
  return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Tells the state by comparing the tray's icon with both reference drawings. The two expectations
// guard the answer: if the drawings were alike, or the icon matched neither, the returned value
// would mean nothing, so the calling test fails.
bool trayShowsSharing(CompanionApp& app) {
  const QImage now = shown(app.tray().icon());
  const QImage sharing = shown(companionTrayIcon(true));
  const QImage idle = shown(companionTrayIcon(false));
  EXPECT_NE(sharing, idle);
  EXPECT_TRUE(now == sharing || now == idle);
  return now == sharing;
}

// Separators become "--", so one comparison covers texts, order and grouping. QMenu::actions()
// also lists hidden actions, so an entry that was merely hidden would still show up here.
std::vector<QString> entryTexts(QMenu& menu) {
  std::vector<QString> texts;
  for (QAction* a : menu.actions()) texts.push_back(a->isSeparator() ? "--" : a->text());
  return texts;
}

TEST(TrayMenu, EntriesInOrderAndFixedTexts) {
  ShellFixture f;
  EXPECT_EQ(entryTexts(f.app->menu().menu()),
            (std::vector<QString>{"Studio", "Sharing is off.", "--", "Open Pivra Companion",
                                  "Start sharing", "--", "Check for Updates\u2026", "--",
                                  "Quit Pivra Companion"}));
  auto& menu = f.app->menu();
  EXPECT_FALSE(menu.hostNameItem()->isEnabled());
  // The name and the status are information, not commands, so they can't be chosen.
  EXPECT_FALSE(menu.statusItem()->isEnabled());
  for (QAction* a : {menu.openItem(), menu.sharingItem(), menu.updateItem(), menu.quitItem()}) {
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  }
  EXPECT_EQ(f.app->tray().toolTip(), "Pivra");
  EXPECT_FALSE(menu.menu().toolTipsVisible());
}

// The entry's text follows the request and the icon follows the listener. The middle row tells
// them apart: requested but not sharing gives "Stop sharing" with the idle icon.
TEST(TrayMenu, SharingEntryAndIconFollowRequestAndListener) {
  struct Case {
    const char* what;
    bool requested;
    bool sharing;
    const char* entry;
  };
  const Case cases[] = {
      {"off", false, false, "Start sharing"},
      {"requested, waiting for the network", true, false, "Stop sharing"},
      {"sharing", true, true, "Stop sharing"},
  };
  for (const auto& c : cases) {
    // A fresh shell for each row, so no row depends on what the one before left behind.
    ShellFixture f;
    f.model->setSharingRequested(c.requested);
    f.model->setIsSharing(c.sharing);
    settle(f.sim.loop);
    EXPECT_EQ(f.app->menu().sharingItem()->text(), c.entry) << c.what;
    EXPECT_EQ(trayShowsSharing(*f.app), c.sharing) << c.what;
  }
}

TEST(TrayMenu, StartAndStopFromTheMenu) {
  ShellFixture f;
  f.app->menu().sharingItem()->trigger();
  settle(f.sim.loop);
  ASSERT_TRUE(f.model->isSharing());
  EXPECT_EQ(f.app->menu().sharingItem()->text(), "Stop sharing");
  EXPECT_TRUE(trayShowsSharing(*f.app));
  // Checked while the flag is still false, so that the true after the next trigger is known to
  // come from the stop.
  EXPECT_FALSE(f.model->sharingStoppedByUser());

  f.app->menu().sharingItem()->trigger();
  settle(f.sim.loop);
  EXPECT_FALSE(f.model->sharingRequested());
  EXPECT_TRUE(f.model->sharingStoppedByUser()) << "the user's stop blocks the automatic start";
  EXPECT_EQ(f.model->status(), "Sharing is off.");
  EXPECT_EQ(f.app->menu().sharingItem()->text(), "Start sharing");
  EXPECT_FALSE(trayShowsSharing(*f.app));

  // While sharing waits for the network, the entry already stops it, as the user's stop.
  f.sim.interfaces.clear();
  f.app->menu().sharingItem()->trigger();
  settle(f.sim.loop);
  ASSERT_TRUE(f.model->sharingRequested());
  ASSERT_FALSE(f.model->isSharing());
  EXPECT_EQ(f.app->menu().sharingItem()->text(), "Stop sharing");
  EXPECT_FALSE(trayShowsSharing(*f.app));
  f.app->menu().sharingItem()->trigger();
  // No settle since the trigger: the stop must reach the model's flags at once, not in later loop
  // work.
  EXPECT_TRUE(f.model->sharingStoppedByUser());
  EXPECT_FALSE(f.model->sharingRequested());
}

TEST(TrayMenu, StatusEntryShowsThePhoneWhileOneIsNamed) {
  ShellFixture f;
  f.model->setStatus("Waiting for your network.");
  settle(f.sim.loop);
  EXPECT_EQ(f.app->menu().statusItem()->text(), "Waiting for your network.");
  f.model->setClientName("Ana's iPhone");
  settle(f.sim.loop);
  EXPECT_EQ(f.app->menu().statusItem()->text(), "Connected: Ana's iPhone");
  // Clearing the name brings back the status set earlier, so the name covers the status in the
  // menu without replacing it in the model.
  f.model->setClientName(std::nullopt);
  settle(f.sim.loop);
  EXPECT_EQ(f.app->menu().statusItem()->text(), "Waiting for your network.");
}

// A menu item never wraps: a long status goes over several narrow lines, so
// the menu stays narrow, and returns to one entry when the status is short.
TEST(TrayMenu, ALongStatusWrapsOverNarrowLines) {
  ShellFixture f;
  QMenu& menu = f.app->menu().menu();
  // Measured with the short status still in place, as the baseline for the width check below.
  const int narrow = menu.sizeHint().width();
  const std::string waiting =
      "Waiting for your network. Sharing will resume automatically; your devices stay paired. "
      "The only addresses are on interfaces phones are not offered: docker0 (the host side of a "
      "container or virtual-machine link), wg0 (a tunnel, VPN or point-to-point link).";
  f.model->setStatus(waiting);
  settle(f.sim.loop);
  // Held by reference and read again after the next status change, so it has to be the menu's own
  // list rather than a copy.
  const auto& lines = f.app->menu().statusItems();
  ASSERT_GE(lines.size(), 3u);
  ASSERT_LE(lines.size(), std::size_t(CompanionMenu::kStatusLines));
  QStringList joined;
  for (QAction* line : lines) {
    EXPECT_FALSE(line->isEnabled());
    // Measured in pixels with the menu's own font, since a count of characters would not bound the
    // width.
    EXPECT_LE(menu.fontMetrics().horizontalAdvance(line->text()), CompanionMenu::kStatusWidth)
        << line->text().toStdString();
    joined << line->text();
  }
  // One space between lines restores the original text only if each break replaced exactly one
  // space and no word was cut or dropped.
  EXPECT_EQ(joined.join(' ').toStdString(), waiting) << "every word, in order";
  EXPECT_EQ(lines.front(), f.app->menu().statusItem());
  std::vector<QString> expected{"Studio"};
  for (QAction* line : lines) expected.push_back(line->text());
  for (const char* rest : {"--", "Open Pivra Companion", "Start sharing", "--",
                           "Check for Updates\u2026", "--", "Quit Pivra Companion"}) {
    expected.push_back(rest);
  }
  EXPECT_EQ(entryTexts(menu), expected);
  EXPECT_LT(menu.sizeHint().width(), narrow + CompanionMenu::kStatusWidth);

  // Longer than the lines allowed: the last says there is more (the window shows it all).
  std::string endless;
  // Sixty words: ten of 11 characters and fifty of 12, spaces included, 710 characters in all.
  for (int i = 0; i < 60; ++i) endless += "interface" + std::to_string(i) + " ";
  f.model->setStatus(endless);
  settle(f.sim.loop);
  ASSERT_EQ(lines.size(), std::size_t(CompanionMenu::kStatusLines));
  EXPECT_TRUE(lines.back()->text().endsWith(QChar(0x2026))) << lines.back()->text().toStdString();

  f.model->setStatus("Sharing is off.");
  settle(f.sim.loop);
  // Comparing the whole menu shows that the extra status lines are gone, not just emptied.
  EXPECT_EQ(entryTexts(menu),
            (std::vector<QString>{"Studio", "Sharing is off.", "--", "Open Pivra Companion",
                                  "Start sharing", "--", "Check for Updates\u2026", "--",
                                  "Quit Pivra Companion"}));
}

TEST(TrayMenu, UpdateEntriesDisabledWhileChecking) {
  // With a tray host, closing the window leaves the program running; without one it would quit.
  ShellFixture f(/*withTrayHost=*/true);
  f.app->start();
  settle(f.sim.loop);
  f.app->window()->close();
  settle(f.sim.loop);
  ASSERT_EQ(f.app->window(), nullptr);

  // The menu's entry opens the window and checks as the user's own check.
  f.app->menu().updateItem()->trigger();
  settle(f.sim.loop);
  ASSERT_NE(f.app->window(), nullptr) << "the window opens for the result";
  ASSERT_TRUE(f.updates->isChecking());
  EXPECT_FALSE(f.app->menu().updateItem()->isEnabled());
  // Fetched after the window is open again, because these commands belong to the window. It stays
  // usable below since the window is not closed again.
  QAction* windowCommand = f.app->windowCommands()->checkItem();
  EXPECT_FALSE(windowCommand->isEnabled());

  // Build 8 is newer than the fixture's installed build 7, so this answer offers an update.
  f.fetches.complete(f.sim.loop, 0, test::manifestWithBuild(8));
  settle(f.sim.loop);
  EXPECT_TRUE(f.app->menu().updateItem()->isEnabled());
  EXPECT_TRUE(windowCommand->isEnabled());
  EXPECT_EQ(f.app->menu().updateItem()->text(), "Update available\u2026");
  EXPECT_EQ(windowCommand->text(), "Check for Updates\u2026")
      << "the command's label never changes";

  // Choosing "Update available…" checks again; a failure says so (user-initiated).
  f.app->menu().updateItem()->trigger();
  // The fetch starts within the trigger, so it can be counted and completed without settling
  // first.
  ASSERT_EQ(f.fetches.started.size(), 2u);
  f.fetches.complete(f.sim.loop, 1, UpdateFetchFailure{"offline"});
  settle(f.sim.loop);
  EXPECT_EQ(f.updates->message(), std::string(CompanionUpdateController::kCheckFailedMessage));
  // A failed check does not forget the update found before it.
  EXPECT_EQ(f.app->menu().updateItem()->text(), "Update available\u2026");

  // The window's command does the same.
  windowCommand->trigger();
  ASSERT_EQ(f.fetches.started.size(), 3u);
  settle(f.sim.loop);
  EXPECT_FALSE(windowCommand->isEnabled());
  EXPECT_FALSE(f.app->menu().updateItem()->isEnabled());
  // Build 7 equals the installed one, so this answer withdraws the earlier offer of build 8.
  f.fetches.complete(f.sim.loop, 2, test::manifestWithBuild(7));
  settle(f.sim.loop);
  EXPECT_EQ(f.app->menu().updateItem()->text(), "Check for Updates\u2026");
  EXPECT_EQ(f.updates->message(), std::string(CompanionUpdateController::kLatestMessage));
}

// Records, in order, what quitting does to the checker and the model.
void recordChanges(ShellFixture& f) {
  // The handlers record a change in either direction under these labels. Install them once a check
  // is running and sharing is requested, so that the next change of each property is its end.
  f.updates->onChange = [&f](CompanionUpdateController::Property p) {
    if (p == CompanionUpdateController::Property::isChecking) f.journal.push_back("check ended");
  };
  f.model->onChange = [&f](CompanionModel::Property p) {
    if (p == CompanionModel::Property::sharingRequested) f.journal.push_back("sharing stopped");
  };
}

TEST(TrayMenu, QuitCancelsTheCheckThenStopsSharingThenTerminates) {
  ShellFixture f;
  f.app->menu().sharingItem()->trigger();
  settle(f.sim.loop);
  ASSERT_TRUE(f.model->isSharing());
  f.updates->checkForUpdates(false);
  recordChanges(f);

  f.app->menu().quitItem()->trigger();
  // Read straight after the trigger: all three steps run inside it, in this order, and the exact
  // comparison also rules out a repeated step.
  EXPECT_EQ(f.journal, (std::vector<std::string>{"check ended", "sharing stopped", "terminate"}));
  EXPECT_TRUE(f.fetches.started.at(0)->cancelled);
  EXPECT_EQ(f.model->status(), "Sharing is off.");
  EXPECT_FALSE(f.model->sharingStoppedByUser()) << "quitting is not the user's stop";

  // Quitting while sharing is off still stops it, then terminates.
  ShellFixture off;
  // Counts the stop events in the model's diagnostics; each match adds 1. The test compares the
  // count before and after, so events from setup don't matter.
  const auto stops = [&] {
    int n = 0;
    for (const auto& e : off.model->diagnosticEvents())
      n += e.event == ConnectionEvent::sharingStopped;
    return n;
  };
  const int before = stops();
  off.app->menu().quitItem()->trigger();
  EXPECT_EQ(stops(), before + 1);
  EXPECT_EQ(off.terminated, 1);
}

TEST(TrayMenu, NamesShowLiterally) {
  const std::string hostile = "<b>x</b><img src=/etc/passwd>&Quit";
  ShellFixture f;
  f.model->setClientName(hostile);
  f.model->setStatus("Tab\there\nand a line");
  settle(f.sim.loop);
  const QString entry = f.app->menu().statusItem()->text();
  // Qt reads a single & in a menu text as the mark of a mnemonic and draws && as one &, so the
  // user sees "&Quit" as it was given. The markup passes through unchanged.
  EXPECT_EQ(entry, "Connected: <b>x</b><img src=/etc/passwd>&&Quit");
  EXPECT_TRUE(QKeySequence::mnemonic(entry).isEmpty()) << "no mnemonic, no accelerator";
  EXPECT_EQ(f.app->tray().toolTip(), "Pivra");

  f.model->setClientName(std::nullopt);
  settle(f.sim.loop);
  EXPECT_EQ(f.app->menu().statusItem()->text(), "Tab here and a line")
      << "a tab would start a shortcut column";

  // The computer's name, shown in entry 1, goes through the same label rule.
  EXPECT_EQ(menuLabel(hostile), "<b>x</b><img src=/etc/passwd>&&Quit");
  // Each & is doubled on its own, so one becomes two and two become four.
  EXPECT_EQ(menuLabel("A & B && C"), "A && B &&&& C");
}

TEST(TrayMenu, HostNameWithMarkupFromTheSystem) {
  test::SimulatedPlatform sim;
  // Set before the model is made. ShellFixture makes its model in its constructor, so this test
  // assembles the parts itself.
  sim.computerName = "<i>desk</i> & co";
  auto model = CompanionModel::make(sim.platform());
  test::ScriptedFetches fetches;
  auto updates = CompanionUpdateController::make(
      {sim.loop, sim.settings, fetches.port(), [] { return std::optional<std::vector<int>>(); },
       [](const std::string&, std::function<void(bool)> done) { done(true); }},
      InstalledBuild{});
  CompanionMenu menu(*model, *updates, {});
  EXPECT_EQ(menu.hostNameItem()->text(), "<i>desk</i> && co");
  EXPECT_TRUE(QKeySequence::mnemonic(menu.hostNameItem()->text()).isEmpty());
}

// The tray names this computer, never the other platform's, whatever the model says.
TEST(TrayMenu, NamesNoOtherPlatform) {
  test::SimulatedPlatform sim;
  sim.computerName = std::nullopt;  // no name given: the model's default
  auto model = CompanionModel::make(sim.platform());
  test::ScriptedFetches fetches;
  auto updates = CompanionUpdateController::make(
      {sim.loop, sim.settings, fetches.port(), [] { return std::optional<std::vector<int>>(); },
       [](const std::string&, std::function<void(bool)> done) { done(true); }},
      InstalledBuild{});
  CompanionMenu menu(*model, *updates, {});
  EXPECT_EQ(menu.hostNameItem()->text(), "This computer");
  // Case-sensitive, and the word boundary applies to the first alternative alone: "Mac" matches at
  // the start of a word, while "machine" passes.
  const QRegularExpression otherPlatform(QStringLiteral("\\bMac|macOS"));
  for (const bool sharing : {false, true}) {
    model->setSharingRequested(sharing);
    // No shell is here to follow the model and the loop is not run, so the menu is refreshed by
    // hand.
    menu.refresh();
    for (QAction* a : menu.menu().actions()) {
      EXPECT_FALSE(otherPlatform.match(a->text()).hasMatch()) << a->text().toStdString();
      EXPECT_FALSE(otherPlatform.match(a->toolTip()).hasMatch()) << a->toolTip().toStdString();
    }
  }
}

TEST(TrayIcon, TwoDrawings) {
  for (int size : {16, 22, 32, 64}) {
    const QImage idle = drawTrayImage(size, false);
    const QImage sharing = drawTrayImage(size, true);
    EXPECT_EQ(idle.size(), QSize(size, size));
    EXPECT_NE(idle, sharing) << size;
    // Transparent corners, something drawn in the middle of the screen only with the arrow.
    EXPECT_EQ(qAlpha(idle.pixel(0, 0)), 0);
    // Multiplied before dividing, as 26 / 64 alone would be 0 in integers. Size 16 gives the point
    // (8, 6), size 22 gives (11, 8) and size 64 gives (32, 26).
    const int c = size / 2, y = size * 26 / 64;
    EXPECT_EQ(qAlpha(idle.pixel(c, y)), 0) << size;
    EXPECT_GT(qAlpha(sharing.pixel(c, y)), 0) << size;
  }
}

}  // namespace
}  // namespace kiv
