#pragma once

// Everything the companion session needs of the computer, as one bundle of
// ports handed to `CompanionModel::make`: the loop (the model's only clocks),
// the settings, the credential store, the network interfaces and path monitor,
// the listener factory, the displays, input, desktop applications, system
// events, host facts and the log.
//
// Filled by `systemPlatform` (SystemPlatform.h) with the Linux backends, or by a
// test with the simulations. The virtual-display, arrangement, window and
// display-hardware ports must be complete (a backend, a simulation, or the
// "none here" stand-ins of SystemPlatform.h); the model treats the display
// list, system events, path monitor, interfaces and host facts as optional: an
// empty operation there is the simplest honest answer (no displays, no events,
// no addresses, nothing known).
//
// Thread: the loop thread, for every operation of every port. Lifetime: the
// loop, the settings store and whatever the ports refer to must outlive the
// model.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CaptureOutput.h"
#include "capture/OtherDisplaysDarkener.h"
#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"
#include "input/AppCatalog.h"
#include "input/InputController.h"
#include "platform/a11y/AccessibilityPort.h"
#include "platform/cursor/CursorSourcePort.h"
#include "platform/desktop/DesktopEnvironment.h"
#include "platform/keychain/SecretItemPort.h"
#include "platform/log/Log.h"
#include "platform/loop/MainLoop.h"
#include "platform/netif/NetworkInterfaces.h"
#include "platform/power/PowerAssertionPort.h"
#include "platform/screen/ScreenCapturePort.h"
#include "platform/store/SettingsStore.h"
#include "platform/window/FrontWindowPort.h"
#include "transport/KivSecureServer.h"

namespace kiv {

// One display the phone may stream: identifier, name, and the size of its
// bounds in the global desktop space (pixels).
struct ListedDisplay {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const ListedDisplay&) const = default;
};

// The display list (RandR monitors on Linux).
struct DisplayListPort {
  // The online displays in the desktop's order; empty when none can be read.
  std::function<std::vector<ListedDisplay>()> list;
  // The main (primary) display's identifier; 0 when there is none.
  std::function<std::uint32_t()> mainDisplay;
};

// What the session hears from the system: sleep and wake, the user's session,
// the screen lock, power-off, screen changes and the program's own end.
enum class SystemEvent {
  willSleep,
  didWake,
  sessionDidResignActive,
  sessionDidBecomeActive,
  screenUnlocked,
  screenLocked,
  willPowerOff,
  screenParametersChanged,
  willTerminate,
};

struct SystemEventsPort {
  using Token = std::uint64_t;
  // Runs `handler` on the loop thread each time `event` happens, until the
  // returned token (never 0) is unsubscribed. Never calls it inside subscribe.
  std::function<Token(SystemEvent event, std::function<void()> handler)> subscribe;
  // Ends a subscription; an unknown or already ended token does nothing.
  std::function<void(Token)> unsubscribe;

  // Sleep, session and lock as the system reports them; each may be empty.
  // Called inside a willSleep handler: the computer does not go to sleep until
  // the returned one-shot has run or every copy of it is gone (the system
  // still bounds the wait). Outside a willSleep handler it holds nothing.
  std::function<std::function<void()>()> holdSleep;
  // Whether the user's session is the active one on its seat; absent when the
  // system cannot tell (then the session counts as on the console).
  std::function<std::optional<bool>()> sessionOnConsole;
  // Whether the session's screen locker reports the screen locked.
  std::function<bool()> screenLocked;
};

// Whether the computer has a usable network path.
struct PathMonitorPort {
  // Starts watching; `onUpdate` runs on the loop thread (never inside start)
  // with the first verdict and then whenever the path changed: true when some
  // interface other than loopback is up with an address.
  std::function<void(std::function<void(bool satisfied)> onUpdate)> start;
  // Stops watching; no `onUpdate` runs afterwards. Safe when not started.
  std::function<void()> cancel;
};

// Facts about this computer and this build, read when the session needs them.
struct HostFactsPort {
  // The computer's name as the user gave it; none or empty: "This computer".
  std::function<std::optional<std::string>()> computerName;
  // Runs `changed` from the loop, later, each time `computerName` answers
  // differently (the name the user gave may be learnt after launch); a second
  // call replaces the first handler. Empty: the name never changes.
  std::function<void(std::function<void()> changed)> watchComputerName;
  // The desktop's double-click interval in seconds; none: 0.4 s.
  std::function<std::optional<double>()> doubleClickInterval;
  // The build's version ("0.1.0") and build number; none: unknown.
  std::function<std::optional<std::string>()> appVersion;
  std::function<std::optional<std::string>()> appBuild;
  // The system and kernel, as "Debian GNU/Linux 12 (bookworm), Linux 6.1.0".
  std::function<std::string()> systemVersion;
};

// Makes a new listener each time sharing starts.
struct ServerFactory {
  std::function<std::shared_ptr<KivSecureServer>()> make;
  // The port to listen on: 51535, or 0 (any free port) in tests.
  std::uint16_t port = 51535;
};

// The installed applications and what runs now, for the application catalog.
struct DesktopApplicationsPort {
  DesktopEnvironment environment;
  AppCatalog::RunningApplications running;
  // Thread-safe: hands the catalog's scan results back to the loop.
  AppCatalog::Post post;
};

// What the user allowed the program to do, and how to tell them more. On X11
// nothing is granted or refused by a prompt: the checks say whether capture and
// input injection work at all.
struct PermissionsPort {
  // Screen capture works now (no prompt); absent: false.
  std::function<bool()> screenRecording;
  // Input events can be injected now (no prompt); absent: false.
  std::function<bool()> accessibility;
  // Tries again to obtain capture (reconnects to the display); absent: nothing.
  std::function<void()> requestScreenRecording;
  // Opens the help page about one permission ("Privacy_ScreenCapture",
  // "Privacy_Accessibility"); absent: nothing.
  std::function<void(std::string_view anchor)> openHelp;
};

// The user's login session.
struct SessionStatePort {
  // The session is the one on the console (shown on the local seat); absent: true.
  std::function<bool()> onConsole;
  // The session's screen is locked now; absent: false.
  std::function<bool()> screenLocked;
};

// The program's login item: whether the desktop starts it at login, and the
// switch. Registering never waits for the user's approval here.
struct LoginItemPort {
  std::function<bool()> isRegistered;
  // Registers (true) or unregisters (false); absent on success, else the
  // system's description of the failure.
  std::function<std::optional<std::string>(bool on)> setRegistered;
};

// ---- The stream: capture, the pointer, the window in front, suspend ----

// A display's size as a stream starts with it: its bounds in points and the
// pixels of its current mode (on X11 the monitor's rectangle and the mode of
// the CRTC that shows it). Two geometries are equal when all four numbers are.
struct DisplayGeometry {
  double pointWidth = 0;
  double pointHeight = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  bool operator==(const DisplayGeometry&) const = default;
};

// What the stream is made of: the capture of a display, the encoders' threads,
// the pointer for the phone that draws its own, the window in front for the
// phone's window actions, and putting the computer to sleep.
struct StreamPort {
  // Displays and capture streams.
  ScreenCapturePort screen;
  // A fresh environment (queues, clock, encoders) for each capture output.
  std::function<CaptureOutput::Environment()> captureEnvironment;
  // The display's bounds and current mode; absent when it is not listed, has
  // empty bounds or no mode.
  std::function<std::optional<DisplayGeometry>(std::uint32_t displayID)> displayGeometry;
  // The pointer's position and image.
  CursorSourcePort cursor;
  // The window in front, for arranging it.
  FrontWindowPort frontWindow;
  // Asks the system to suspend now, without asking the user; `done` runs later
  // on the loop thread (never inside the call) with true when it accepted, false
  // when it refused or could not be asked. Absent: no way to suspend here.
  std::function<void(std::function<void(bool accepted)> done)> suspend;
  // Gives memory that the program has freed back to the system (the large
  // picture and encoder buffers of an ended stream stay with the C library's
  // allocator otherwise). Runs on the loop thread, a few seconds after a
  // phone's session ended and only while no phone is connected, never on the
  // frame path. Empty: the C library's malloc_trim(0).
  std::function<void()> releaseFreedMemory;
};

struct Platform {
  Platform(MainLoop& loop, SettingsStore& settings) : loop(loop), settings(settings) {}

  MainLoop& loop;
  SettingsStore& settings;
  SecretItemPort secretItems;
  NetworkInterfaces interfaces;
  PathMonitorPort pathMonitor;
  ServerFactory server;
  DisplayListPort displays;
  PivraDisplay::Monitors virtualDisplays;
  PivraOnlyArrangement::Displays arrangement;
  PivraOnlyArrangement::Windows windows;
  OtherDisplaysDarkener::Hardware displayHardware;
  InputController::Ports input;
  DesktopApplicationsPort desktop;
  SystemEventsPort systemEvents;
  HostFactsPort host;
  LogPort log;
  PermissionsPort permissions;
  SessionStatePort session;
  // The focused text field, for live dictation; empty: dictation reports that
  // Accessibility is unavailable.
  AccessibilityPort accessibility;
  // Brings a catalogued application forward, or starts it when it does not run;
  // `done` runs later on the loop thread (never inside the call) with true when
  // it was asked forward or started, false when it could not be, none when the
  // outcome is unknown. Empty: nothing can be started.
  std::function<void(const InstalledAppRecord& record,
                     std::function<void(std::optional<bool> started)> done)>
      launchApplication;
  PowerAssertionPort power;
  // Declares the user active now with `reason`: a blanked screen comes back
  // and the idle count starts again. It cannot wake a suspended computer.
  // Empty: nothing is declared.
  std::function<void(const std::string& reason)> declareUserActivity;
  LoginItemPort loginItem;
  // Seconds since the computer's own keyboard or pointer was last used (the
  // program's own resets of the idle count do not count); absent when that
  // cannot be read.
  std::function<std::optional<double>()> localIdleSeconds;
  // Capture, pointer, front window and suspend.
  StreamPort stream;
  // Whether a screen shows the display, so that the pointer can reach it (the
  // display server keeps the pointer inside what screens show). Empty: every
  // display is shown.
  std::function<bool(std::uint32_t displayID)> displayIsShown;
};

}  // namespace kiv
