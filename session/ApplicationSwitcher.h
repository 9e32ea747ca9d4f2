#pragma once

// Brings a desktop application to the front, for the phone's application
// switcher and its application keys: when one of the application's windows is
// open (isWindowOf), the window manager is asked to activate the topmost of
// them (_NET_ACTIVE_WINDOW); only when none is open is the application started
// from its entry (DesktopLauncher), so a running application never gets a
// second instance. It also tells the catalog what runs now (EWMH).
//
// Without an X connection, or without an EWMH window manager, nothing is known
// to run and every request starts the application.
//
// Thread: the loop thread (the X connection's). The window list and the
// activation are short X requests; the spawn returns once the program was
// executed.

#include <string_view>
#include <vector>

#include "platform/desktop/DesktopApplications.h"
#include "platform/desktop/DesktopEnvironment.h"
#include "platform/desktop/DesktopLauncher.h"
#include "platform/desktop/RunningApplication.h"

namespace kiv {

class X11Connection;

class ApplicationSwitcher {
 public:
  enum class Outcome {
    raised,   // a window of it was asked to come to the front
    started,  // its program was executed
    failed,   // not installed, or the program could not be executed
  };

  // `connection`: may be null; must outlive the switcher. `reap` waits for the
  // started programs.
  ApplicationSwitcher(X11Connection* connection, DesktopEnvironment environment, ChildReaper reap);

  // The applications with open windows, in the window manager's order.
  std::vector<RunningApplication> running() const;

  // Raises a window of `application`, or starts it when none is open.
  Outcome open(const DesktopApplication& application) const;
  // The same for a desktop-file ID ("org.gnome.Calculator.desktop"; without the
  // suffix it is added): failed when no entry that can start has it.
  Outcome openID(std::string_view id) const;

  const DesktopEnvironment& environment() const { return environment_; }

 private:
  X11Connection* connection_;
  DesktopEnvironment environment_;
  ChildReaper reap_;
};

}  // namespace kiv
