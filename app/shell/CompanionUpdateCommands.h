#pragma once

// The window's menu bar: one menu "Pivra Companion" holding "Check for
// Updates…" (disabled while a check runs; its label never changes) and "Quit
// Pivra Companion". Linux windows have no application menu, so the update
// command and quitting live here.
//
// Life: made for one window and put into its menu bar; the menu and its items
// are children of the window and go with it. `refresh` re-reads the checker;
// after the window is gone it does nothing.
//
// Thread: the Qt main thread. Lifetime: the checker must outlive this object.

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <string_view>

#include "app/update/CompanionUpdateController.h"

namespace kiv {

class CompanionUpdateCommands {
 public:
  struct Actions {
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
  };

  static constexpr std::string_view kMenuTitle = "Pivra Companion";

  CompanionUpdateCommands(QMainWindow& window, CompanionUpdateController& updates, Actions actions);
  CompanionUpdateCommands(const CompanionUpdateCommands&) = delete;
  CompanionUpdateCommands& operator=(const CompanionUpdateCommands&) = delete;

  void refresh();

  QMenu* menu() const { return menu_; }
  QAction* checkItem() const { return check_; }
  QAction* quitItem() const { return quit_; }

 private:
  CompanionUpdateController& updates_;
  Actions actions_;
  QPointer<QMenu> menu_;
  QPointer<QAction> check_;
  QPointer<QAction> quit_;
};

}  // namespace kiv
