#pragma once

// The main window "Pivra Companion": one vertically scrolling column of
// sections that shows the model's state and the update checker's, and calls
// their operations. It owns no behaviour of the system.
//
//   header and status line · Permissions · This session · Pivra Display ·
//   Start automatically · Pair your iPhone (while sharing with no phone) ·
//   connection buttons · Connection diagnostics · Updates
//
// Refresh: the owner calls `refresh()` after the model or the checker changed
// (at most once per loop turn); it re-reads both and sets only what differs.
// Pickers write on `activated` and switches on `toggled` (a click, the keyboard
// or an assistive tool's Toggle action, which never clicks); a refresh sets
// switches silently, so it never writes back. A user action refreshes at once. The window's own
// flags (manual details open, key copied, report copied, confirmation shown) start false with each
// window. The manual details close only when the user closes them; the copied key is forgotten by
// the change handlers below, which run for changes seen by a refresh, never for the values found
// at creation:
//   isSharing, clientName  -> key not copied
//   selectedAddressID      -> key not copied
//   pairingRoute           -> model refresh (no capture retry), key not copied
//
// Showing the window (not a restore by the window system) runs the automatic
// update check and re-reads the login item; `applicationBecameActive` (wired to
// the application's state) refreshes the model, then runs the automatic check,
// then re-reads the login item.
//
// Every QLabel shows plain text; run-time texts never reach a tool tip.
//
// Thread: the GUI thread, which runs the model's loop. Lifetime: the model and
// the update checker must outlive the window; the window may be deleted at any
// time outside its own handlers (the owner deletes it on close).

#include <QMainWindow>
#include <QScrollArea>
#include <memory>
#include <optional>
#include <string>

#include "app/window/WindowContext.h"
#include "app/window/WindowServices.h"

namespace kiv {

class UrlOpener;
class HeaderSection;
class PermissionsSection;
class SessionSection;
class PivraDisplaySection;
class StartAutomaticallySection;
class PairingSection;
class ConnectionSection;
class UpdatesSection;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Its size when it opens, and the smallest the user can make it.
  static constexpr int kWidth = 680;
  static constexpr int kHeight = 660;
  static constexpr int kMinimumWidth = 620;
  // Small enough that the frame, with a thick theme's decorations, fits the
  // smallest Pivra Display (960 × 600); the content scrolls.
  static constexpr int kMinimumHeight = 500;

  MainWindow(CompanionModel& model, CompanionUpdateController& updates, QWidget* parent = nullptr,
             MainWindowServices services = {});
  ~MainWindow() override;

  void refresh();
  void applicationBecameActive();
  // Scrolls the Updates group's answer into view, now or when the window is
  // shown, and keeps it there while the check running now goes on (its result
  // may grow the group); once it has ended, the window is the user's to scroll.
  // For a check asked for from outside the window (the tray, the menu bar).
  void bringUpdatesIntoView();
  // Shows, under the status line, that `what` (an address or a page) could not
  // be opened, and where it is when `where` (a file's path) is given; a later
  // success clears it. For openers outside the window too.
  void showOpenResult(bool opened, const std::string& what, const std::string& where = {});
  static std::string openFailedText(const std::string& what, const std::string& where = {});
  // Shows `text` in the same place; none clears it.
  void showProblem(const std::optional<std::string>& text);

  const WindowFlags& flags() const { return context_.flags; }
  QScrollArea* scrollArea() const { return scroll_; }
  HeaderSection* header() const { return header_; }
  PermissionsSection* permissions() const { return permissions_; }
  SessionSection* session() const { return session_; }
  PivraDisplaySection* pivraDisplay() const { return pivraDisplay_; }
  StartAutomaticallySection* startAutomatically() const { return startAutomatically_; }
  PairingSection* pairing() const { return pairing_; }
  ConnectionSection* connection() const { return connection_; }
  UpdatesSection* updates() const { return updates_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Watched {
    bool isSharing = false;
    std::optional<std::string> clientName;
    std::string selectedAddressID;
    PairingRoute pairingRoute = PairingRoute::localNetwork;
  };
  Watched watch() const;
  void refreshSections();
  // Scrolls the pairing code into view (it sits below the fold).
  void bringPairingCodeIntoView();
  // Lets the column and the scroll area lay out a section just shown or grown.
  void layOutNow();

  std::unique_ptr<UrlOpener> opener_;
  WindowContext context_;
  Watched watched_;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool pairingCodeShown_ = false;  // the code was on show at the last refresh
  bool followUpdates_ = false;     // the Updates group's answer is to stay in view
  QScrollArea* scroll_;
  HeaderSection* header_;
  PermissionsSection* permissions_;
  SessionSection* session_;
  PivraDisplaySection* pivraDisplay_;
  StartAutomaticallySection* startAutomatically_;
  PairingSection* pairing_;
  ConnectionSection* connection_;
  UpdatesSection* updates_;
};

}  // namespace kiv
