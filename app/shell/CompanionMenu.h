#pragma once

// The tray's menu: the computer's name, the status (or the connected phone),
// the sharing switch, the update check and quitting, top to bottom:
//
//   1 hostName                           text
//   2 "Connected: <phone>" or the status text
//   3 ──
//   4 Open Pivra Companion
//   5 Stop sharing / Start sharing       follows `sharingRequested`
//   6 ──
//   7 Check for Updates… / Update available…   disabled while a check runs
//   8 ──
//   9 Quit Pivra Companion
//
// Entries 1 and 2 are disabled items showing run-time text; every label goes
// through `menuLabel`, so a name cannot add a mnemonic, a shortcut column or a
// line break, and menus draw item text as plain text (no markup). A menu item
// never wraps, so a long status (the waiting status that names the interfaces
// left out) is broken at spaces over several disabled items, at most
// `kStatusLines`, each at most `kStatusWidth` pixels wide in the menu's font:
// the menu stays narrow, and the window shows the whole sentence. The menu
// shows no tool tips. `refresh` re-reads the model and the checker and changes
// only what differs; the owner calls it after every change and before the menu
// opens.
//
// The actions are callbacks; each runs a copy of its function, so it may drop
// the menu. Thread: the Qt main thread. Lifetime: the model and the checker
// must outlive the menu.

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"

namespace kiv {

// A run-time or fixed text as a menu item's label: '&' doubled (no mnemonic),
// tabs, line breaks and other control characters as spaces.
QString menuLabel(std::string_view text);

// `text` broken at spaces into lines at most `width` pixels wide in `metrics`
// (a word wider than that has a line of its own), at most `maxLines`; when
// the text goes on, the last line ends with "…". Always at least one line.
std::vector<QString> wrapMenuText(const QString& text, const QFontMetrics& metrics, int width,
                                  int maxLines);

class CompanionMenu {
 public:
  struct Actions {
    std::function<void()> openMainWindow;
    std::function<void()> toggleSharing;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
  };

  static constexpr std::string_view kOpen = "Open Pivra Companion";
  static constexpr std::string_view kStartSharing = "Start sharing";
  static constexpr std::string_view kStopSharing = "Stop sharing";
  static constexpr std::string_view kCheckForUpdates = "Check for Updates\u2026";
  static constexpr std::string_view kUpdateAvailable = "Update available\u2026";
  static constexpr std::string_view kQuit = "Quit Pivra Companion";
  static constexpr std::string_view kConnectedPrefix = "Connected: ";
  static constexpr int kStatusWidth = 360;
  static constexpr int kStatusLines = 5;

  CompanionMenu(CompanionModel& model, CompanionUpdateController& updates, Actions actions);
  ~CompanionMenu();
  CompanionMenu(const CompanionMenu&) = delete;
  CompanionMenu& operator=(const CompanionMenu&) = delete;

  QMenu& menu() { return *menu_; }
  void refresh();

  // Entry 2's text: "Connected: " and the phone's name while one is named,
  // else the status.
  static std::string statusLine(const CompanionModel& model);

  QAction* hostNameItem() const { return hostName_; }
  // The status's first line; the rest follow it, in `statusItems`.
  QAction* statusItem() const { return status_; }
  const std::vector<QAction*>& statusItems() const { return statusLines_; }
  QAction* openItem() const { return open_; }
  QAction* sharingItem() const { return sharing_; }
  QAction* updateItem() const { return update_; }
  QAction* quitItem() const { return quit_; }

 private:
  QAction* addButton(const char* objectName, std::function<void()> Actions::*action);

  CompanionModel& model_;
  CompanionUpdateController& updates_;
  Actions actions_;
  std::unique_ptr<QMenu> menu_;
  QAction* hostName_ = nullptr;
  QAction* status_ = nullptr;
  std::vector<QAction*> statusLines_;  // status_ first
  QAction* open_ = nullptr;
  QAction* sharing_ = nullptr;
  QAction* update_ = nullptr;
  QAction* quit_ = nullptr;
};

}  // namespace kiv
