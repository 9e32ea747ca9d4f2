#pragma once

// The application shell: holds the two long-lived objects (the model and the
// update checker, made once by `main`), and shows them in the tray and in the
// main window "companion".
//
// Life:
//   made ──start──> tray icon shown (tool tip "Pivra", the display icon, the
//                   menu) and the window opened, once
//   window: opened by `openMainWindow` (made by the factory when there is none,
//           else brought forward) ──closed──> deleted; opened again, it is made
//           anew (its own state starts over) on the same model and checker;
//           "Check for Updates…" opens it and has it show the checker's answer
//   closing the window with no tray host quits, so sharing never runs unseen
//   quit: cancel the update check, stop sharing ("Sharing is off."), then
//         `terminate` (QCoreApplication::exit(0) unless given)
//
// Every change of the model or the checker reaches `binding()` and, once per
// loop turn, the tray (icon, menu labels) and the window's refresh callback.
//
// Thread: the Qt main thread, which also runs the session loop. Lifetime: the
// shell keeps the model and the checker alive while it exists; destroying it
// deletes the window and the tray icon without quitting.

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string_view>

#include "app/shell/CompanionMenu.h"
#include "app/shell/CompanionUpdateCommands.h"
#include "app/shell/ModelBinding.h"
#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"

namespace kiv {

inline constexpr std::string_view kTrayToolTip = "Pivra";

// A window made by the factory, how it re-reads the model after a change, and
// how it brings the update checker's answer into view (after the tray's or the
// menu bar's "Check for Updates…"; none: the window shows it where it is).
struct ShellWindow {
  QMainWindow* window = nullptr;
  std::function<void()> refresh;
  std::function<void()> showUpdates = {};
};

class CompanionApp {
 public:
  struct Options {
    // Makes a new main window, with its own name, title and sizes (the shell
    // adds its menu bar and centres it).
    std::function<ShellWindow()> makeWindow;
    // Ends the program after quitting; default QCoreApplication::exit(0).
    std::function<void()> terminate;
    // Whether a tray host shows the icon; default QSystemTrayIcon's answer.
    std::function<bool()> trayAvailable;
  };

  CompanionApp(std::shared_ptr<CompanionModel> model,
               std::shared_ptr<CompanionUpdateController> updates, Options options);
  ~CompanionApp();
  CompanionApp(const CompanionApp&) = delete;
  CompanionApp& operator=(const CompanionApp&) = delete;

  // Shows the tray icon and opens the window; once.
  void start();

  // The menu's and the window menu bar's actions.
  void openMainWindow();
  void toggleSharing();
  void checkForUpdates();
  void quit();

  CompanionModel& model() { return *model_; }
  CompanionUpdateController& updates() { return *updates_; }
  ModelBinding& binding() { return *binding_; }
  CompanionMenu& menu() { return *menu_; }
  QSystemTrayIcon& tray() { return *tray_; }
  // The open window, or null.
  QMainWindow* window() const { return window_; }
  CompanionUpdateCommands* windowCommands() const { return commands_.get(); }
  // How many windows the factory made so far.
  int windowsMade() const { return windowsMade_; }

 private:
  void refresh();
  void windowDidClose(QObject* window);

  std::shared_ptr<CompanionModel> model_;
  std::shared_ptr<CompanionUpdateController> updates_;
  Options options_;
  std::unique_ptr<ModelBinding> binding_;
  std::unique_ptr<CompanionMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool trayShowsSharing_ = false;
  QPointer<QMainWindow> window_;
  QObject* current_ = nullptr;  // the open window, for identity only (never dereferenced)
  std::function<void()> windowRefresh_;
  std::function<void()> windowShowUpdates_;
  std::unique_ptr<CompanionUpdateCommands> commands_;
  int windowsMade_ = 0;
  bool started_ = false;
  bool quitting_ = false;
  bool tearingDown_ = false;
};

}  // namespace kiv
