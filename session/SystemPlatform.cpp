#include "session/SystemPlatform.h"

#include <filesystem>
#include <variant>

#include "platform/a11y/AtspiAccessibility.h"
#include "platform/bonjour/AvahiAdvertiser.h"
#include "platform/bonjour/AvahiBus.h"
#include "platform/desktop/DesktopApplications.h"
#include "platform/desktop/DesktopLauncher.h"
#include "platform/desktop/HelpPages.h"
#include "platform/desktop/LoopChildReaper.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/log/SystemLog.h"
#include "platform/netif/NetlinkPathMonitor.h"
#include "platform/power/LogindSuspend.h"
#include "platform/power/SystemPowerAssertions.h"
#include "platform/system/HostFacts.h"
#include "platform/system/TerminationSignals.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/capture/X11CursorSource.h"
#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/desktop/X11IdleTime.h"
#include "platform/x11/desktop/X11Permissions.h"
#include "platform/x11/desktop/X11XSettings.h"
#include "platform/x11/display/X11DisplayList.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Gamma.h"
#include "platform/x11/display/X11Mirroring.h"
#include "platform/x11/display/X11ScreenChanges.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "platform/x11/input/XTestEventPort.h"
#include "platform/x11/windows/X11FocusedProcess.h"
#include "platform/x11/windows/X11FrontWindow.h"
#include "session/ApplicationSwitcher.h"
#include "session/LinuxSystemEvents.h"
#include "session/ScreenDisplays.h"
#include "transport/PairingSecretStore.h"

#ifndef PIVRA_VERSION
#define PIVRA_VERSION ""
#endif
#ifndef PIVRA_BUILD_NUMBER
#define PIVRA_BUILD_NUMBER ""
#endif

namespace kiv {

PivraDisplay::Monitors noVirtualDisplays() {
  return {[] { return false; },
          [](int, int, std::function<void()>) { return std::optional<std::uint32_t>(); },
          [](std::uint32_t, int, int) { return false; }, [](std::uint32_t) {}};
}

PivraOnlyArrangement::Displays noDisplayConfiguration() {
  PivraOnlyArrangement::Displays d;
  d.onlineDisplays = [] { return std::vector<std::uint32_t>{}; };
  d.bounds = [](std::uint32_t) { return std::optional<DisplayBounds>(); };
  d.mirrorMaster = [](std::uint32_t) { return std::uint32_t{0}; };
  d.mainDisplay = [] { return std::uint32_t{0}; };
  d.beginConfiguration = [] { return false; };
  d.configureMirror = [](std::uint32_t, std::uint32_t) { return false; };
  d.configureOrigin = [](std::uint32_t, DisplayOrigin) { return false; };
  d.completeConfiguration = [] { return false; };
  d.cancelConfiguration = [] {};
  return d;
}

PivraOnlyArrangement::Windows noWindowControl() {
  PivraOnlyArrangement::Windows w;
  w.isTrusted = [] { return false; };
  w.applications = [] { return std::vector<PivraOnlyArrangement::Application>{}; };
  w.windows = [](std::uint64_t) { return std::optional<std::vector<std::uint64_t>>(); };
  w.isStandard = [](std::uint64_t) { return false; };
  w.isMinimized = [](std::uint64_t) { return false; };
  w.isFullScreen = [](std::uint64_t) { return false; };
  w.frame = [](std::uint64_t) { return std::optional<DisplayBounds>(); };
  w.setPosition = [](std::uint64_t, double, double) {};
  w.setSize = [](std::uint64_t, double, double) {};
  return w;
}

OtherDisplaysDarkener::Hardware noDisplayHardware() {
  OtherDisplaysDarkener::Hardware h;
  h.onlineDisplays = [] { return std::vector<std::uint32_t>{}; };
  h.uuid = [](std::uint32_t) { return std::optional<std::string>(); };
  h.brightness = [](std::uint32_t) { return std::optional<float>(); };
  h.setBrightness = [](std::uint32_t, float) {};
  h.isBlack = [](std::uint32_t) { return true; };
  h.showBlack = [](std::uint32_t) { return false; };
  h.restoreColors = [] {};
  return h;
}

PowerAssertionPort ownIdleResetsNoted(PowerAssertionPort port, std::function<void()> note) {
  auto shared = std::make_shared<const PowerAssertionPort>(std::move(port));
  PowerAssertionPort noted;
  noted.create = [shared, note](const std::string& type, const std::string& reason,
                                PowerAssertionPort::Created done) {
    note();
    shared->create(type, reason, [note, done = std::move(done)](std::optional<std::uint32_t> id) {
      note();
      if (done) done(id);
    });
  };
  noted.release = [shared, note](std::uint32_t id) {
    note();
    shared->release(id);
    note();
  };
  return noted;
}

SystemEventsPort noSystemEvents() {
  auto next = std::make_shared<SystemEventsPort::Token>(0);
  SystemEventsPort port;
  port.subscribe = [next](SystemEvent, std::function<void()>) { return ++*next; };
  port.unsubscribe = [](SystemEventsPort::Token) {};
  return port;
}

struct SystemPlatform::Backends {
  std::unique_ptr<SystemLog> log;
  std::shared_ptr<AvahiBus> avahi;
  std::unique_ptr<NetlinkPathMonitor> pathMonitor;
  std::unique_ptr<X11Connection> settingsConnection;
  std::unique_ptr<X11DisplayUndo> undo;
  std::unique_ptr<X11VirtualMonitor> virtualMonitor;
  std::unique_ptr<X11Mirroring> mirroring;
  std::unique_ptr<X11Gamma> gamma;
  std::unique_ptr<XTestEventPort> xtest;
  std::unique_ptr<LoopChildReaper> reaper;
  std::unique_ptr<X11Connection> windowsConnection;
  std::unique_ptr<ApplicationSwitcher> switcher;
  std::unique_ptr<X11DisplayList> displayList;
  std::unique_ptr<X11Permissions> permissions;
  std::unique_ptr<UrlOpener> urlOpener;
  std::unique_ptr<LinuxSystemEvents> systemEvents;
  std::unique_ptr<X11ScreenChanges> screenChanges;
  std::unique_ptr<X11DisplayUndoSignals> undoSignals;
  std::unique_ptr<TerminationSignals> termination;
  std::shared_ptr<X11CursorSource> cursor;
  std::shared_ptr<ComputerName> computerName;
};

SystemPlatform::SystemPlatform() = default;

SystemPlatform::~SystemPlatform() {
  // Everything the program changed on the displays goes back now, in one
  // order: the outputs, the virtual display and the screen size, the colours,
  // then the gathered windows onto the screens as they are again (waiting a
  // bounded moment for the window manager). The backends find nothing left.
  if (backends_ && backends_->undo && backends_->settingsConnection)
    backends_->undo->restore(*backends_->settingsConnection);
}

namespace {

template <typename T, typename E>
std::unique_ptr<T> opened(std::variant<std::unique_ptr<T>, E> result, const Logger& logger,
                          std::string_view what) {
  if (auto* backend = std::get_if<std::unique_ptr<T>>(&result)) return std::move(*backend);
  logger.log(LogLevel::notice, std::string(what) + ": " + description(std::get<E>(result)));
  return nullptr;
}

}  // namespace

std::unique_ptr<SystemPlatform> systemPlatform(MainLoop& loop, std::function<void()> onTerminate) {
  std::unique_ptr<SystemPlatform> system(new SystemPlatform());
  system->settings_ = std::make_unique<SettingsStore>(SettingsStore::openDefault());
  // Each change is written (and synced) on the store's own thread, so a slow
  // disk never holds the loop for a save. (The file is read once, here, on
  // the loop thread.) The store's end writes what is left, waiting for a
  // disk that holds a save a few seconds at most.
  system->settings_->saveInBackground(loop.poster());
  system->backends_ = std::make_unique<SystemPlatform::Backends>();
  auto& b = *system->backends_;
  b.log = std::make_unique<SystemLog>(&loop);
  const Logger logger(b.log->port(), "dev.tarnwick.kiv", "platform");
  const LoopPoster poster = loop.poster();
  const auto post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };

  system->platform_ = std::make_unique<Platform>(loop, *system->settings_);
  Platform& p = *system->platform_;
  p.log = b.log->port();
  p.secretItems = PairingSecretStore::systemKeychain(loop, post);
  b.avahi = AvahiBus::make(loop);
  p.interfaces = systemNetworkInterfaces(b.avahi);

  auto monitor = NetlinkPathMonitor::open(loop, p.interfaces);
  if (auto* opened = std::get_if<std::unique_ptr<NetlinkPathMonitor>>(&monitor)) {
    b.pathMonitor = std::move(*opened);
    NetlinkPathMonitor* m = b.pathMonitor.get();
    p.pathMonitor = {[m](std::function<void(bool)> onUpdate) { m->start(std::move(onUpdate)); },
                     [m] { m->cancel(); }};
  } else {
    logger.log(LogLevel::notice, "No network path changes: " + std::get<std::string>(monitor));
  }

  p.server = {[&loop, avahi = b.avahi, log = p.log] {
                return KivSecureServer::make(loop, makeAvahiAdvertiser(loop, avahi), log);
              },
              51535};

  // The X server's facilities, each on its own connection.
  b.settingsConnection =
      opened<X11Connection, X11ConnectionError>(X11Connection::open(), logger, "No X settings");
  b.undo = std::make_unique<X11DisplayUndo>(X11DisplayUndo::defaultPath());
  b.virtualMonitor = opened<X11VirtualMonitor, X11DisplayError>(
      X11VirtualMonitor::open({}, loop, *b.undo), logger, "No virtual display");
  b.mirroring = opened<X11Mirroring, X11DisplayError>(X11Mirroring::open({}, *b.undo), logger,
                                                      "No display mirroring");
  b.gamma = opened<X11Gamma, X11DisplayError>(X11Gamma::open({}, *b.undo), logger,
                                              "No display darkening");
  p.virtualDisplays =
      b.virtualMonitor ? PivraDisplay::liveMonitors(*b.virtualMonitor) : noVirtualDisplays();
  p.arrangement =
      b.mirroring ? PivraOnlyArrangement::liveDisplays(*b.mirroring) : noDisplayConfiguration();
  auto managedWindows = X11FrontWindow::openWindows({}, &loop);
  if (auto* port = std::get_if<DesktopWindowsPort>(&managedWindows)) {
    p.windows = PivraOnlyArrangement::liveWindows(std::move(*port));
  } else {
    logger.log(LogLevel::notice,
               "No window gathering: " + description(std::get<X11ConnectionError>(managedWindows)));
    p.windows = noWindowControl();
  }
  p.displayHardware = b.gamma ? OtherDisplaysDarkener::liveHardware(*b.gamma) : noDisplayHardware();

  std::function<std::optional<double>()> doubleClick = [] { return std::optional<double>(); };
  // Local input: the idle count less the program's own resets of it (its
  // declared activity here, its screen-saver suspension below).
  auto localInput = std::make_shared<LocalInputClock>();
  if (X11Connection* connection = b.settingsConnection.get()) {
    doubleClick = [connection] { return xsettingsDoubleClickSeconds(*connection); };
    p.localIdleSeconds = [connection, localInput, &loop]() -> std::optional<double> {
      const auto idle = x11IdleSeconds(*connection);
      if (!idle) return std::nullopt;
      return localInput->secondsSinceLocalInput(loop.uptime(), *idle);
    };
    p.declareUserActivity = [connection, localInput, &loop](const std::string&) {
      localInput->noteOwnReset(loop.uptime());
      x11DeclareUserActivity(*connection);
    };
  }
  // The kernel's host name now; the name the user gave once hostnamed answers.
  b.computerName = ComputerName::ask(loop);
  const std::string systemText = runningSystemVersionText();
  const auto buildValue = [](const char* text) {
    return *text ? std::optional<std::string>(text) : std::nullopt;
  };
  p.host = {[name = b.computerName] { return name->current(); },
            [name = b.computerName](std::function<void()> changed) {
              name->onChange = std::move(changed);
            },
            doubleClick,
            [buildValue] { return buildValue(PIVRA_VERSION); },
            [buildValue] { return buildValue(PIVRA_BUILD_NUMBER); },
            [systemText] { return systemText; }};

  b.xtest = opened<XTestEventPort, XTestEventPortError>(
      XTestEventPort::create(
          {.displayName = {}, .loop = &loop, .lentKeycodes = system->lentKeycodes_}),
      logger, "No input events");
  if (b.xtest) p.input.events = b.xtest->port();
  p.input.clock = [&loop] { return loop.uptime(); };
  p.input.doubleClickInterval = [doubleClick] {
    return doubleClick().value_or(InputController::defaultDoubleClickInterval);
  };
  p.input.displayBounds = [](std::uint32_t) { return std::optional<InputRect>(); };

  // Applications: desktop entries, started or brought forward through the
  // window manager, which also tells the catalog what runs now.
  p.desktop.environment = DesktopEnvironment::fromProcess();
  b.reaper = std::make_unique<LoopChildReaper>(loop);
  b.windowsConnection = opened<X11Connection, X11ConnectionError>(X11Connection::open(), logger,
                                                                  "No running applications");
  b.switcher = std::make_unique<ApplicationSwitcher>(b.windowsConnection.get(),
                                                     p.desktop.environment, b.reaper->reaper());
  ApplicationSwitcher* switcher = b.switcher.get();
  p.input.applications.isInstalled = [environment = p.desktop.environment](const std::string& id) {
    const auto path = findDesktopEntry(id, environment);
    return path && readDesktopApplication(*path, id, environment).has_value();
  };
  p.input.applications.launch = [switcher](const std::string& id) {
    return switcher->openID(id) != ApplicationSwitcher::Outcome::failed;
  };
  // The outcome comes back as a later loop task.
  p.launchApplication = [&loop, switcher](const InstalledAppRecord& record,
                                          std::function<void(std::optional<bool>)> done) {
    const bool opened = switcher->open(record.entry) != ApplicationSwitcher::Outcome::failed;
    loop.post([done = std::move(done), opened] { done(opened); });
  };
  p.desktop.running = [switcher] { return switcher->running(); };
  p.desktop.post = post;

  // The display list: the RandR monitors, a mirror (a monitor repeating an
  // earlier rectangle) left out.
  auto displayList = X11DisplayList::open();
  if (auto* list = std::get_if<std::unique_ptr<X11DisplayList>>(&displayList)) {
    b.displayList = std::move(*list);
    X11DisplayList* l = b.displayList.get();
    p.displays = {[l] { return listedDisplaysOf(l->list().displays); },
                  [l] { return mainDisplayID(l->list().displays); }};
  } else {
    logger.log(LogLevel::notice, "No displays: " + std::get<std::string>(displayList));
  }

  // The stream: capture streams on connections of their own, the monitor's
  // rectangle and its CRTC's mode, the pointer, the window in front, suspend.
  p.stream.screen = makeX11ScreenCapturePort(nullptr, std::string(), post);
  p.stream.captureEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
  if (X11DisplayList* l = b.displayList.get()) {
    p.stream.displayGeometry = [l](std::uint32_t id) -> std::optional<DisplayGeometry> {
      const auto display = l->find(id);
      if (!display || !(display->width > 0) || !(display->height > 0)) return std::nullopt;
      // A monitor no output drives (the Pivra Display) is as many pixels as
      // its rectangle: a point is a pixel of the root window.
      const auto mode = l->modeSize(id);
      if (!mode) {
        return DisplayGeometry{display->width, display->height,
                               static_cast<std::int64_t>(display->width),
                               static_cast<std::int64_t>(display->height)};
      }
      return DisplayGeometry{display->width, display->height, mode->first, mode->second};
    };
    p.displayIsShown = [l](std::uint32_t id) { return l->isShown(id); };
    p.input.displayBounds = [l](std::uint32_t id) -> std::optional<InputRect> {
      const auto display = l->find(id);
      if (!display) return std::nullopt;
      return InputRect{display->x, display->y, display->width, display->height};
    };
  } else {
    p.stream.displayGeometry = [](std::uint32_t) { return std::optional<DisplayGeometry>(); };
  }
  auto cursor = X11CursorSource::open(loop);
  if (auto* source = std::get_if<std::shared_ptr<X11CursorSource>>(&cursor)) {
    b.cursor = *source;
    p.stream.cursor = b.cursor->port();
  } else {
    logger.log(LogLevel::notice,
               "No pointer stream: " + description(std::get<X11ConnectionError>(cursor)));
    p.stream.cursor = {[] { return std::optional<CursorPoint>(); },
                       [] { return std::shared_ptr<const CursorImage>(); }};
  }
  auto frontWindow = X11FrontWindow::open({}, &loop);
  if (auto* port = std::get_if<FrontWindowPort>(&frontWindow)) {
    p.stream.frontWindow = std::move(*port);
  } else {
    logger.log(LogLevel::notice,
               "No window arranging: " + description(std::get<X11ConnectionError>(frontWindow)));
  }
  p.stream.suspend = [&loop](std::function<void(bool)> done) {
    logindSuspend(loop, {}, std::move(done));
  };

  // Capture and injection checks (X11 grants both to every client of the display).
  b.permissions = std::make_unique<X11Permissions>(std::string(), X11Permissions::waylandSession());
  X11Permissions* permissions = b.permissions.get();
  p.permissions.screenRecording = [permissions] { return permissions->canCapture(); };
  p.permissions.accessibility = [permissions] { return permissions->canInject(); };
  p.permissions.requestScreenRecording = [permissions] { permissions->reconnect(); };
  // The help page about permissions, installed or in the source tree; nothing otherwise.
  b.urlOpener = std::make_unique<UrlOpener>(loop);
  p.permissions.openHelp = [opener = b.urlOpener.get()](std::string_view anchor) {
    if (auto url = helpPageUrl(helpFolders(), "permissions.html", anchor)) {
      opener->open(*url, [](bool) {});
    }
  };
  // Opened off the loop: a wedged accessibility bus may take the library's long
  // time-out to give up, and the program does not wait for it. The X server says
  // which application to ask first.
  p.accessibility = makeAtspiAccessibility(
      loop.poster(),
      [logger](std::string error) {
        logger.log(LogLevel::notice, "No accessibility bus: " + error);
      },
      0.3, makeX11FocusedProcess());
  b.systemEvents = std::make_unique<LinuxSystemEvents>(
      loop, [logger](const std::string& line) { logger.log(LogLevel::notice, line); });
  p.systemEvents = b.systemEvents->port();
  // Screen changes: RandR's notices, one event per batch.
  b.screenChanges = opened<X11ScreenChanges, X11DisplayError>(X11ScreenChanges::open({}, loop),
                                                              logger, "No screen changes");
  if (b.screenChanges) {
    b.screenChanges->onChange = [events = b.systemEvents.get()] {
      events->hub().deliver(SystemEvent::screenParametersChanged);
    };
  }

  // The program asked to end. When `main` blocked the termination signals
  // before any thread, they are read here: the session hears that the
  // program ends (sharing stops), then the loop ends, and the owners put the
  // displays back as they go. A second signal adds nothing.
  if (terminationSignalsBlocked()) {
    auto watched =
        TerminationSignals::watch(loop, [&loop, events = b.systemEvents.get(), logger,
                                         onTerminate = std::move(onTerminate)](int signal) {
          logger.log(LogLevel::notice, "Ending on " + terminationSignalName(signal) + ".");
          events->hub().deliver(SystemEvent::willTerminate);
          if (onTerminate) {
            onTerminate();
          } else {
            loop.quit();
          }
        });
    if (auto* watcher = std::get_if<std::unique_ptr<TerminationSignals>>(&watched)) {
      b.termination = std::move(*watcher);
    } else {
      logger.log(LogLevel::notice,
                 "Termination signals not read: " + std::get<std::string>(watched));
    }
  }
  // The signals not read there (SIGQUIT; all of them when `main` did not block
  // them) still put the displays back before they end the process.
  if (b.settingsConnection) {
    b.undoSignals = X11DisplayUndoSignals::install(
        loop, [undo = b.undo.get(), connection = b.settingsConnection.get()] {
          undo->restore(*connection);
        });
  }
  SystemPowerOptions powerOptions;
  powerOptions.screenSaverConnection = b.settingsConnection.get();
  p.power = ownIdleResetsNoted(systemPowerAssertions(loop, powerOptions),
                               [localInput, &loop] { localInput->noteOwnReset(loop.uptime()); });
  p.loginItem = autostartLoginItem();
  return system;
}

}  // namespace kiv
