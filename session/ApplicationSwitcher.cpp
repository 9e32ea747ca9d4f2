/*
 * Turns a desktop-file ID or an application record into a window activation or a program start.
 * openID resolves the ID to an entry and passes it to open, which tries the first matching window
 * and falls back to launching. A null connection skips the window search and leaves the running
 * list empty.
 */
#include "session/ApplicationSwitcher.h"

#include "platform/x11/X11Connection.h"
#include "platform/x11/windows/X11RunningApplications.h"

namespace kiv {

ApplicationSwitcher::ApplicationSwitcher(X11Connection* connection, DesktopEnvironment environment,
                                         ChildReaper reap)
    : connection_(connection), environment_(std::move(environment)), reap_(std::move(reap)) {}

std::vector<RunningApplication> ApplicationSwitcher::running() const {
  if (!connection_) return {};
  return readRunningApplications(*connection_).running;
}

ApplicationSwitcher::Outcome ApplicationSwitcher::open(
    const DesktopApplication& application) const {
  if (connection_) {
    for (const auto& window : readApplicationWindows(*connection_)) {
      if (!isWindowOf(window.application, application)) continue;
      if (requestActiveWindow(*connection_, window.window)) return Outcome::raised;
      // Only the first match is tried; further windows of the application are not asked.
      break;  // the window manager cannot be asked: start it instead
    }
  }
  return launchDesktopApplication(application, environment_, reap_).ok() ? Outcome::started
                                                                         : Outcome::failed;
}

ApplicationSwitcher::Outcome ApplicationSwitcher::openID(std::string_view id) const {
  std::string fullID(id);
  // "foo" becomes "foo.desktop"; an ID that already has the suffix stays as it is.
  if (!fullID.ends_with(".desktop")) fullID += ".desktop";
  const auto path = findDesktopEntry(fullID, environment_);
  if (!path) return Outcome::failed;
  const auto application = readDesktopApplication(*path, fullID, environment_);
  if (!application) return Outcome::failed;
  return open(*application);
}

}  // namespace kiv
