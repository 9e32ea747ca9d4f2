// pivra-companion: the program. Blocks the termination signals before anything
// starts a thread, makes the Qt application (xcb) and the session loop driven
// from Qt's, claims the one instance of this user and of this X display (a
// second launch brings the first one's window forward and ends), then makes the model and the
// update checker once and shows the tray and the window.

#include <QApplication>
#include <QPointer>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/CompanionApp.h"
#include "app/shell/LentKeyNoticeFilter.h"
#include "app/shell/LoopNotifier.h"
#include "app/shell/QtApplication.h"
#include "app/shell/SingleInstance.h"
#include "app/update/CompanionUpdateController.h"
#include "app/update/CurlUpdateFetch.h"
#include "app/update/SystemVersion.h"
#include "app/window/MainWindow.h"
#include "platform/desktop/HelpPages.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/loop/MainLoop.h"
#include "platform/system/ProcessMemory.h"
#include "platform/system/TerminationSignals.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/desktop/X11InstanceSelection.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11DisplayUndoSentinel.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"

#ifndef PIVRA_VERSION
#define PIVRA_VERSION ""
#endif
#ifndef PIVRA_BUILD_NUMBER
#define PIVRA_BUILD_NUMBER ""
#endif

namespace {

using namespace kiv;

std::optional<std::string> buildSetting(const char* text) {
  return *text ? std::optional<std::string>(text) : std::nullopt;
}

// The window open now, if any: openers outside it report there.
using CurrentWindow = std::shared_ptr<QPointer<MainWindow>>;

// The main window, made anew each time it is opened; its links open through
// the program's one browser opener.
ShellWindow makeMainWindow(CompanionModel& model, CompanionUpdateController& updates,
                           UrlOpener& opener, const CurrentWindow& current) {
  MainWindowServices services;
  services.openURL = [&opener](const std::string& url, std::function<void(bool)> done) {
    opener.open(url, std::move(done));
  };
  auto* window = new MainWindow(model, updates, nullptr, std::move(services));
  *current = window;
  return {window, [window] { window->refresh(); }, [window] { window->bringUpdatesIntoView(); }};
}

// The permission rows' help page, through the same opener; a failure (no page
// installed, nothing that opens it) is shown in the window.
void openPermissionHelp(UrlOpener& opener, const CurrentWindow& current, std::string_view anchor) {
  const auto folders = helpFolders();
  const auto url = helpPageUrl(folders, "permissions.html", anchor);
  const auto path = helpPagePath(folders, "permissions.html");
  if (!url || !path) {
    if (*current) {
      (*current)->showProblem(
          std::string("The help page about permissions isn\u2019t installed with this copy of "
                      "Pivra Companion."));
    }
    return;
  }
  opener.open(*url, [current, where = path->string()](bool opened) {
    if (*current) (*current)->showOpenResult(opened, "the help page", where);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: every later thread inherits the mask.
  if (!blockTerminationSignals()) std::perror("pivra-companion: termination signals not blocked");
  // A library's write to a closed socket or pipe (Xlib to a lost X server, Qt
  // to a closed standard error) fails with EPIPE instead of ending the
  // process; set here once for the whole program (launched programs start with
  // every signal at its default). Our own sockets, the phones' included, send
  // with MSG_NOSIGNAL and need none of it.
  std::signal(SIGPIPE, SIG_IGN);
  // The allocator's thresholds, fixed before any thread allocates: memory stays
  // flat while phones' sessions follow one another. (A sanitizer's allocator
  // has its own policy and refuses; nothing else depends on it.)
  configureProcessMemory();
  // The capture and the input are X11's: under Wayland, Qt runs on XWayland too.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  // Without an X server Qt would end the process with a message about its
  // platform plugins: this one says what to do.
  if (qgetenv("QT_QPA_PLATFORM") == "xcb") {
    auto probe = X11Connection::open();
    if (auto* error = std::get_if<X11ConnectionError>(&probe)) {
      const char* name = std::getenv("DISPLAY");
      const bool named = name && *name;
      const char* quote = named ? "\"" : "";
      std::fprintf(stderr,
                   "pivra-companion: %s (DISPLAY is %s%s%s.) Start Pivra Companion in an X11 "
                   "desktop session, or with ./scripts/run, which starts a virtual display.\n",
                   description(*error).c_str(), quote, named ? name : "not set", quote);
      return 1;
    }
  }
  // Also before any thread (it forks): puts the displays back if this process
  // dies without doing so. Destroyed last, after everything was put back.
  auto undoSentinel = X11DisplayUndoSentinel::start(X11DisplayUndo::defaultPath());

  auto application = makeQtApplication(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pivra Companion"));
  QGuiApplication::setDesktopFileName(QStringLiteral("dev.tarnwick.kiv.companion"));
  // The shell decides what closing the window means.
  QApplication::setQuitOnLastWindowClosed(false);

  auto loop = std::make_unique<MainLoop>();
  auto notifier = driveLoopFromQt(*loop);

  std::unique_ptr<CompanionApp> shell;
  std::string problem;
  const auto folder = SingleInstance::defaultDirectory(problem);
  InstanceClaim claim = SingleInstance::claim(*loop, folder, [&shell] {
    if (shell) shell->openMainWindow();
  });
  switch (claim.kind) {
    case InstanceClaim::Kind::handedOver:
      return 0;
    case InstanceClaim::Kind::unreachable:
      std::fprintf(stderr, "pivra-companion: already running; %s\n", claim.problem.c_str());
      return 1;
    case InstanceClaim::Kind::unguarded:
      std::fprintf(stderr, "pivra-companion: no single-instance guard: %s\n",
                   (problem.empty() ? claim.problem : problem).c_str());
      break;
    case InstanceClaim::Kind::primary:
      break;
  }
  // One instance per X display too, decided on the display itself: a launch
  // from elsewhere (another runtime or settings folder, a plain shell) must
  // not touch the displays of the one already running there.
  X11InstanceClaim display = X11InstanceSelection::claim({}, *loop, [&shell] {
    if (shell) shell->openMainWindow();
  });
  if (display.kind == X11InstanceClaim::Kind::taken) return 0;
  // This instance owns the displays' undo record from here on.
  if (undoSentinel) undoSentinel->arm();

  // SIGTERM, SIGINT and SIGHUP: the session stops sharing, then the program
  // quits the way the menu does, with status 0.
  auto system = systemPlatform(*loop, [&shell] {
    if (shell) shell->quit();
  });
  // Remote typing's spare-key bindings are no reason for Qt to reload its keymap.
  LentKeyNoticeFilter lentKeyNotices(system->lentKeycodes());
  application->installNativeEventFilter(&lentKeyNotices);
  auto opener = std::make_unique<UrlOpener>(*loop);
  const auto current = std::make_shared<QPointer<MainWindow>>();
  Platform platform = system->platform();
  // Dictation never types into this program's own windows; Qt knows when one
  // has the keyboard focus.
  platform.accessibility.ownWindowFocused = [] {
    return QGuiApplication::focusWindow() != nullptr;
  };
  platform.permissions.openHelp = [raw = opener.get(), current](std::string_view anchor) {
    openPermissionHelp(*raw, current, anchor);
  };
  auto model = CompanionModel::make(std::move(platform));
  // A text from the phone still going out stops when one of this program's
  // windows takes the keyboard focus (keys there would operate it).
  QObject::connect(application.get(), &QGuiApplication::focusWindowChanged,
                   [weak = std::weak_ptr<CompanionModel>(model)](QWindow* window) {
                     if (auto self = weak.lock(); self && window) self->ownWindowTookFocus();
                   });
  const LoopPoster poster = loop->poster();
  auto fetcher = std::make_unique<CurlUpdateFetcher>(
      [poster](std::function<void()> fn) { poster.post(std::move(fn)); });
  auto updates = CompanionUpdateController::make(
      {*loop, system->settings(), fetcher->port(), [] { return runningSystemVersion(); },
       [raw = opener.get()](const std::string& url, std::function<void(bool)> done) {
         raw->open(url, std::move(done));
       },
       UpdateEndpoint::standard(), [] { return runningSystemName(); }},
      InstalledBuild{buildSetting(PIVRA_VERSION), buildSetting(PIVRA_BUILD_NUMBER)});

  shell = std::make_unique<CompanionApp>(
      model, updates,
      CompanionApp::Options{[model, updates, raw = opener.get(), current] {
                              return makeMainWindow(*model, *updates, *raw, current);
                            },
                            {},
                            {}});
  shell->start();
  const int status = QApplication::exec();

  // Windows first, then the checker (its fetch is cancelled), the model (before
  // its platform, which puts the displays and the gathered windows back), then
  // the sentinel hears that nothing is left to undo, and only then the
  // single-instance lock and the display's selection go: a relaunch may take over from here on, and
  // a late end of this process never undoes what the relaunch does. Only then the fetcher, whose
  // worker may still sit in a lookup that nothing can interrupt: a dying instance never holds the
  // lock while it waits. The loop goes last.
  shell.reset();
  updates.reset();
  model.reset();
  opener.reset();
  system.reset();
  if (undoSentinel) undoSentinel->goodbye();
  claim.instance.reset();
  display.owner.reset();
  fetcher.reset();
  notifier.reset();
  loop.reset();
  return status;
}
