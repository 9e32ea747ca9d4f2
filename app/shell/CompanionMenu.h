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
// line break, and menus draw item text as plain text (no markup). The menu
// shows no tool tips. `refresh` re-reads the model and the checker and changes
// only what differs; the owner calls it after every change and before the menu
// opens.
//
// The actions are callbacks; each runs a copy of its function, so it may drop
// the menu. Thread: the Qt main thread. Lifetime: the model and the checker
// must outlive the menu.

#include <QAction>
#include <QMenu>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"

namespace kiv {

// A run-time or fixed text as a menu item's label: '&' doubled (no mnemonic),
// tabs, line breaks and other control characters as spaces.
QString menuLabel(std::string_view text);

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
  QAction* statusItem() const { return status_; }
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
  QAction* open_ = nullptr;
  QAction* sharing_ = nullptr;
  QAction* update_ = nullptr;
  QAction* quit_ = nullptr;
};

}  // namespace kiv
