// The model on the Linux backends: it starts, hears the first network verdict,
// builds a valid status and tears down. Needs the test X server; the settings
// and display-undo files go to a scratch folder.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/system/TerminationSignals.h"
#include "protocol/KivMessageValidation.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/X11TestServer.h"
#include "tests/systemevents/LogindStub.h"

namespace kiv {
namespace {

TEST(SystemPlatform, ModelRunsOnTheLinuxBackends) {
  SKIP_WITHOUT_X_SERVER();
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = previous ? previous : "";
  setenv("XDG_CONFIG_HOME", folder, 1);
  {
    MainLoop loop;
    auto system = systemPlatform(loop);
    auto model = CompanionModel::make(system->platform());
    EXPECT_FALSE(model->hostName().empty());
    EXPECT_EQ(model->observers().size(), 9u);
    EXPECT_EQ(model->status(), "Sharing is off.");
    // Xvfb: one RandR monitor, MIT-SHM and XTEST.
    ASSERT_EQ(model->displays().size(), 1u);
    EXPECT_EQ(model->selectedDisplayID(), model->displays()[0].id);
    EXPECT_TRUE(model->screenPermission());
    EXPECT_TRUE(model->controlPermission());
    // Each port is its backend, not a "none here" stand-in: those that ask
    // the X server answer from it; the others are checked to be there.
    const Platform& p = system->platform();
    const std::uint32_t id = model->displays()[0].id;
    EXPECT_EQ(p.displays.mainDisplay(), id);
    EXPECT_FALSE(p.arrangement.onlineDisplays().empty()) << "no RandR display configuration";
    EXPECT_TRUE(p.arrangement.bounds(id)) << "no RandR display configuration";
    EXPECT_EQ(p.arrangement.mainDisplay(), id);
    EXPECT_FALSE(p.displayHardware.onlineDisplays().empty()) << "no display hardware";
    EXPECT_TRUE(p.stream.displayGeometry(id)) << "no display geometry";
    EXPECT_TRUE(p.input.displayBounds(id)) << "no input display bounds";
    EXPECT_TRUE(p.input.events.available && p.input.events.available()) << "no XTest";
    EXPECT_TRUE(p.stream.cursor.pointerLocation && p.stream.cursor.pointerLocation())
        << "no pointer";
    // The front window's port is there (its isTrusted is a constant true:
    // X11 has no access check to ask), and its visible frame comes from the X
    // server: with no window manager's panels, the whole display.
    ASSERT_TRUE(p.stream.frontWindow.isTrusted && p.stream.frontWindow.visibleFrame)
        << "no window arranging";
    const GlobalRect display{0, 0, 640, 480};
    EXPECT_EQ(p.stream.frontWindow.visibleFrame(display, {}), display) << "no window arranging";
    // Window gathering asks the window manager: a list (empty with none), where
    // a platform without it has no list to give. (What the windows answer on a
    // managed desktop: WindowPortsAnswerFromTheWindowManager.)
    EXPECT_TRUE(p.windows.isTrusted()) << "no window gathering";
    EXPECT_TRUE(p.windows.windows(1)) << "no window gathering";
    EXPECT_TRUE(p.localIdleSeconds && p.localIdleSeconds()) << "no idle time";
    EXPECT_TRUE(p.declareUserActivity);
    EXPECT_TRUE(p.pathMonitor.start) << "no network path monitor";
    EXPECT_TRUE(p.stream.suspend && p.power.create && p.power.release);
    EXPECT_TRUE(p.launchApplication && p.input.applications.launch);
    EXPECT_TRUE(p.loginItem.isRegistered && p.loginItem.setRegistered);
    // System events from logind, whose answers the model reads without a call
    // of its own (no second source that would block).
    EXPECT_TRUE(p.systemEvents.holdSleep && p.systemEvents.sessionOnConsole &&
                p.systemEvents.screenLocked);
    EXPECT_FALSE(p.session.screenLocked) << "a lock read of its own on the system bus";
    EXPECT_FALSE(p.session.onConsole) << "a console read of its own on the system bus";
    ASSERT_TRUE(loop.runUntil(
        [&] { return model->diagnosticEvents().back().event == ConnectionEvent::networkChanged; },
        5));
    EXPECT_NO_THROW(validate(KivMessage{KivMessage::Status{model->makeHostStatus()}}));
    const std::string report = model->connectionReport();
    EXPECT_NE(report.find("\nApp: 0.1.0 ("), std::string::npos) << report;
    EXPECT_NE(report.find("\nSystem: "), std::string::npos);
    model->setKeepsAwake(false);
    EXPECT_EQ(system->settings().boolean("keepMacAwakeWhileSharing"), false);
    std::weak_ptr<CompanionModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    loop.runUntilIdle();
  }
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(folder) / "pivra-companion" / "settings.json"));
  if (previous) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::remove_all(folder);
}

// Sets an environment variable for a scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) saved_ = previous;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A phone accepted while the screen is locked: the model asks the lock state
// of the system events, which hold logind's answer already, and makes no call
// of its own on the system bus (logind, here a stand-in served by the same
// loop, would read LockedHint again for one).
TEST(SystemPlatform, LockStateComesFromTheSystemEventsWithoutACallOfItsOwn) {
  SKIP_WITHOUT_X_SERVER();
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon could not be started";
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", folder);
    ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address);
    MainLoop loop;
    test::LogindStub logind(loop, bus.address);
    ASSERT_TRUE(logind.ready);
    logind.lockedHint = true;
    auto system = systemPlatform(loop);
    const Platform& p = system->platform();
    ASSERT_TRUE(loop.runUntil([&] { return p.systemEvents.screenLocked(); }, 10));
    const int reads = logind.lockedHintReads;
    auto model = CompanionModel::make(p);
    EXPECT_TRUE(model->isScreenLocked());
    // A question left on the bus would be answered by now.
    loop.runUntil([] { return false; }, 0.3);
    EXPECT_EQ(logind.lockedHintReads, reads);
    model.reset();
    system.reset();
    loop.runUntilIdle();
  }
  std::filesystem::remove_all(folder);
}

// The power port as the platform hands it out: the program's own touches of
// the idle count (taking and giving back an assertion) are noted around each
// request and its answer, so that the darkener never takes them for input.
TEST(SystemPlatform, PowerRequestsAreNotedAsTheProgramsOwnIdleResets) {
  std::vector<std::string> log;
  PowerAssertionPort inner;
  PowerAssertionPort::Created answer;
  inner.create = [&](const std::string& type, const std::string&,
                     PowerAssertionPort::Created done) {
    log.push_back("create " + type);
    answer = std::move(done);
  };
  inner.release = [&](std::uint32_t id) { log.push_back("release " + std::to_string(id)); };
  auto port = ownIdleResetsNoted(inner, [&] { log.push_back("noted"); });
  port.create("PreventUserIdleDisplaySleep", "phone", [&](std::optional<std::uint32_t> id) {
    log.push_back("held " + std::to_string(*id));
  });
  ASSERT_TRUE(answer);
  answer(7);
  port.release(7);
  EXPECT_EQ(log, (std::vector<std::string>{"noted", "create PreventUserIdleDisplaySleep", "noted",
                                           "held 7", "noted", "release 7", "noted"}));
}

// The program as `main` runs it, in a child process: the termination signals
// blocked first, the platform and the model, then the loop. A SIGTERM (and a
// SIGINT right after it) ends sharing once and the loop; the process exits 0.
TEST(SystemPlatform, TerminationSignalStopsSharingOnceAndEndsTheLoop) {
  SKIP_WITHOUT_X_SERVER();
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("XDG_CONFIG_HOME", folder, 1);
    if (!blockTerminationSignals()) _exit(2);
    std::string said;
    {
      MainLoop loop;
      auto system = systemPlatform(loop);
      auto model = CompanionModel::make(system->platform());
      if (write(fds[1], "r", 1) != 1) _exit(3);
      loop.run();
      const auto& log = model->diagnosticEvents();
      const auto stops = std::count_if(log.begin(), log.end(), [](const auto& e) {
        return e.event == ConnectionEvent::sharingStopped;
      });
      said = std::to_string(stops) + " " + model->status();
    }
    if (write(fds[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char ready = 0;
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  ASSERT_EQ(read(fds[0], &ready, 1), 1);
  kill(pid, SIGTERM);
  kill(pid, SIGINT);
  // A child that does not end (nobody read the signal) is killed after 20 s.
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100'000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string said;
  char c;
  while (read(fds[0], &c, 1) == 1) said.push_back(c);
  close(fds[0]);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(said, "1 Sharing is off.");
}

// The model on the Linux backends of an Xorg with the dummy driver: the Pivra
// Display's geometry follows its size while no screen shows it (and the
// pointer is known not to reach it), the mode mirrors the real output onto
// it, keeps it listed and selected, and puts everything back.
TEST(SystemPlatform, PivraDisplayAndPivraOnlyModeOnXorg) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  test::runXrandr(xorg.name(), {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"});
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  test::ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", folder);
  environment.set("DISPLAY", xorg.name());
  // In a child of its own, as the program has one platform per process (the
  // accessibility library does not take a second start in one process).
  const pid_t pid = fork();
  if (pid == 0) {
    [] {
      MainLoop loop;
      auto system = systemPlatform(loop);
      const Platform& p = system->platform();
      auto model = CompanionModel::make(p);
      const std::uint32_t dummy0 = model->selectedDisplayID();
      model->setPivraDisplaySize(PivraDisplaySize::balanced);
      model->setPivraDisplayEnabled(true);
      ASSERT_FALSE(model->pivraDisplayMessage()) << *model->pivraDisplayMessage();
      const auto pivra = model->pivraDisplay().displayID();
      ASSERT_TRUE(pivra);
      EXPECT_EQ(p.stream.displayGeometry(*pivra), (DisplayGeometry{1280, 800, 1280, 800}));
      EXPECT_FALSE(p.displayIsShown(*pivra));
      EXPECT_TRUE(p.displayIsShown(dummy0));
      model->setPivraDisplaySize(PivraDisplaySize::moreSpace);
      EXPECT_EQ(p.stream.displayGeometry(*pivra), (DisplayGeometry{1440, 900, 1440, 900}))
          << "a resize gives a new geometry, so the stream restarts at the new size";
      model->setPivraDisplaySize(PivraDisplaySize::balanced);

      model->setPivraOnlyEnabled(true);
      ASSERT_TRUE(model->pivraOnlyEnabled()) << model->pivraDisplayMessage().value_or("");
      EXPECT_TRUE(p.displayIsShown(*pivra));
      EXPECT_EQ(model->selectedDisplayID(), *pivra);
      ASSERT_EQ(model->displays().size(), 1u) << "DUMMY0 mirrors it";
      EXPECT_EQ(model->displays()[0].id, *pivra);

      model->setPivraOnlyEnabled(false);
      EXPECT_FALSE(p.displayIsShown(*pivra));
      EXPECT_EQ(model->selectedDisplayID(), dummy0);
      EXPECT_EQ(model->displays().size(), 2u);
      model->setPivraDisplayEnabled(false);
      model.reset();
      loop.runUntilIdle();
    }();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / "pivra-companion" /
                                       "display-undo.txt"))
      << "nothing left to undo";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
