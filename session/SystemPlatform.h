#pragma once

// The session's platform on a Linux desktop: the user's settings file, the
// Secret Service, getifaddrs and rtnetlink, a listener on port 51535 on every
// interface advertised through Avahi, RandR for the virtual display, mirroring
// and gamma, XTest for input, XSETTINGS for the double-click time,
// systemd-hostnamed for the computer's name, os-release and uname for the
// report, journald and standard output for the log.
//
// A backend that cannot start (no X server, no RandR 1.5, no netlink socket) is
// logged once and replaced by its "none here" stand-in, so the program still
// runs: no virtual display, no darkening, no path changes, no screen changes.
// Applications are desktop entries; those with open windows come from the
// window manager (EWMH), which is asked to bring one forward rather than start
// it again (ApplicationSwitcher.h). The Pivra-only mode gathers and puts back
// windows through the window manager (EWMH); their homes are kept in the
// display-undo record, so that destroying this platform puts the displays and
// then the windows back (bounded), and a sentinel process started by `main`
// does the same after a crash or a kill. Local idle time is the X idle count
// less the program's own resets of it (`LocalInputClock`). System events come
// from logind (sleep, wake, session, lock, power-off) and RandR's notices
// (screen changes). The display list is RandR's monitors; the permission
// checks ask the X server whether capture and XTest work.
//
// Ending: when `main` called `blockTerminationSignals` (TerminationSignals.h)
// before any thread started, SIGTERM, SIGINT and SIGHUP are read on the loop:
// the model hears `willTerminate` (sharing stops), then `onTerminate` runs
// (by default the loop quits; a program whose loop is driven by another ends
// that one instead), and destroying the model and this platform puts the
// displays back. Other
// signals that end the process (SIGQUIT, or those three when not blocked)
// restore the displays from the undo record before the process ends by them.
//
// Life: made once at launch on the loop thread; it owns the backends and must
// outlive the model made from `platform`. Thread: the loop thread.

#include <functional>
#include <memory>

#include "platform/loop/MainLoop.h"
#include "platform/store/SettingsStore.h"
#include "platform/x11/keyboard/LentKeycodes.h"
#include "session/Platform.h"

namespace kiv {

// "None here" stand-ins for the ports the model requires.
PivraDisplay::Monitors noVirtualDisplays();
PivraOnlyArrangement::Displays noDisplayConfiguration();
PivraOnlyArrangement::Windows noWindowControl();
OtherDisplaysDarkener::Hardware noDisplayHardware();
// Takes subscriptions and never delivers an event.
SystemEventsPort noSystemEvents();
// `port` with `note` called around each of its requests: taking and giving
// back the display-sleep assertion suspends and resumes the screen saver,
// which restarts the idle count, and that is no local input.
PowerAssertionPort ownIdleResetsNoted(PowerAssertionPort port, std::function<void()> note);

class SystemPlatform {
 public:
  ~SystemPlatform();
  SystemPlatform(const SystemPlatform&) = delete;
  SystemPlatform& operator=(const SystemPlatform&) = delete;

  // The user's settings, shared with the update checker.
  SettingsStore& settings() { return *settings_; }
  // Hand this to `CompanionModel::make`.
  const Platform& platform() const { return *platform_; }
  // The keycodes remote typing binds for a while, for the program's own
  // toolkit connection (see LentKeycodes). Never null.
  std::shared_ptr<LentKeycodes> lentKeycodes() const { return lentKeycodes_; }

 private:
  friend std::unique_ptr<SystemPlatform> systemPlatform(MainLoop& loop,
                                                        std::function<void()> onTerminate);
  struct Backends;
  SystemPlatform();

  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<Backends> backends_;
  std::unique_ptr<Platform> platform_;
  std::shared_ptr<LentKeycodes> lentKeycodes_ = std::make_shared<LentKeycodes>();
};

// `onTerminate`: what a termination signal ends after the session heard of it;
// empty quits `loop`.
std::unique_ptr<SystemPlatform> systemPlatform(MainLoop& loop,
                                               std::function<void()> onTerminate = {});

}  // namespace kiv
