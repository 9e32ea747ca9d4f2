// The virtual monitor, mirroring, gamma and the undo record against a real X
// server with real CRTCs: an Xorg of the test's own with the dummy driver.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "capture/OtherDisplaysDarkener.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11DisplayUndoSentinel.h"
#include "platform/x11/display/X11Gamma.h"
#include "platform/x11/display/X11Mirroring.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "tests/support/PrivateXorg.h"

// Xlib's macros clash with GoogleTest: Xlib and RandR come last.
#include "platform/x11/display/X11MirroringRandR.h"

namespace kiv {
namespace {

// Unwraps the result of an open call. A failure is reported as a test failure but gives null and
// lets the test go on, so the caller has to assert on the pointer before using it.
template <typename T, typename E>
std::unique_ptr<T> take(std::variant<std::unique_ptr<T>, E> opened) {
  if (auto* error = std::get_if<E>(&opened)) {
    ADD_FAILURE() << description(*error);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<T>>(opened));
}

// Starts an Xorg of its own for each test, with a fresh folder for the undo record. probe is a
// client apart from the backends under test, so what it reads is the server's state and not
// something a backend remembers.
class XorgDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XORG_OR_SKIP(xorg);
    char pattern[] = "/tmp/pivra-displays-XXXXXX";
    folder = mkdtemp(pattern);
    // The folder in between is not created here, so writing the first note has to create it.
    undoPath = folder / "pivra-companion" / "display-undo.txt";
    probe = take(X11Connection::open(xorg.name()));
    ASSERT_TRUE(probe);
  }
  void TearDown() override {
    // Closed while the server still runs. folder stays empty when the set-up skipped before making
    // it, and then there is nothing to remove.
    probe.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // Runs xrandr on the test's server with these arguments (no shell).
  void xrandr(std::vector<std::string> args) { test::runXrandr(xorg.name(), std::move(args)); }

  // DUMMY0 at 1280 × 800 at the origin; DUMMY1 beside it at `width` × `height`.
  void twoOutputs(int width = 1280, int height = 800) {
    xrandr({"--output", "DUMMY0", "--mode", "1280x800"});
    // The width picks one of two timings, 1280 x 800 for 1280 and 1024 x 768 for anything else,
    // and names the mode. The server has to know a mode by name before it can be added to DUMMY1,
    // and DUMMY1 has to have it before it can be switched to it.
    std::string name = "pivra" + std::to_string(width);
    if (width == 1280)
      xrandr({"--newmode", name, "83.50", "1280", "1352", "1480", "1680", "800", "803", "809",
              "831", "-hsync", "+vsync"});
    else
      xrandr({"--newmode", name, "65.00", "1024", "1048", "1184", "1344", "768", "771", "777",
              "806", "-hsync", "-vsync"});
    (void)height;
    xrandr({"--addmode", "DUMMY1", name});
    xrandr({"--output", "DUMMY1", "--mode", name, "--pos", "1280x0"});
  }

  std::pair<int, int> rootSize() {
    ::Window root = 0;
    // Asks the server each time: the size Xlib keeps in its Display is the one from the
    // connection's start unless RandR events update it.
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(probe->display(), DefaultRootWindow(probe->display()), &root, &x, &y, &w, &h,
                 &border, &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
  }
  // Display ids in these tests are the atoms of the monitor or output names, so a name is turned
  // into the id the backends use.
  std::uint32_t atom(const char* name) {
    return static_cast<std::uint32_t>(XInternAtom(probe->display(), name, False));
  }
  // Gives 0 when the output has no monitor or no CRTC, so a test can assert on the result. With
  // several CRTCs the first one is taken.
  RRCrtc crtcOf(const char* output) {
    auto m = randr::monitor(*probe, atom(output));
    auto res = randr::resources(probe->display());
    auto crtcs = m ? randr::crtcsOf(*probe, res.get(), *m) : std::vector<RRCrtc>{};
    return crtcs.empty() ? 0 : crtcs.front();
  }
  X11CrtcState crtcState(RRCrtc crtc) {
    auto res = randr::resources(probe->display());
    return randr::readCrtc(*probe, res.get(), crtc).value_or(X11CrtcState{});
  }
  // Sets and returns a ramp that no default would match, so a restore that merely resets the gamma
  // is told from one that brings back the original. With seed 0x1234 the first red and green
  // entries are 0x1234 and the first blue one is 65535. The max keeps a one-entry ramp from
  // dividing by zero.
  X11GammaRamp distinctiveRamp(RRCrtc crtc, int seed) {
    int size = XRRGetCrtcGammaSize(probe->display(), crtc);
    X11GammaRamp ramp;
    for (int i = 0; i < size; ++i) {
      ramp.red.push_back(static_cast<std::uint16_t>((i * 65535 / std::max(size - 1, 1)) ^ seed));
      ramp.green.push_back(static_cast<std::uint16_t>(i * 37 + seed));
      ramp.blue.push_back(static_cast<std::uint16_t>(65535 - i * 11));
    }
    EXPECT_TRUE(randr::setGamma(*probe, crtc, ramp));
    return ramp;
  }
  // An empty ramp does not count as black, so a failed read cannot pass for a darkened display.
  bool allZero(const X11GammaRamp& ramp) {
    for (const auto* c : {&ramp.red, &ramp.green, &ramp.blue})
      for (auto v : *c)
        if (v) return false;
    return !ramp.red.empty();
  }

  test::PrivateXorg xorg{PIVRA_XORG_DUMMY_CONF};
  std::filesystem::path folder, undoPath;
  std::unique_ptr<X11Connection> probe;
};

TEST_F(XorgDisplays, VirtualMonitorAppearsAndDisappearsInEachSize) {
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  ASSERT_TRUE(monitors);
  ASSERT_TRUE(monitors->isSupported());
  // The size before any virtual monitor: each new one is placed at its right edge and widens the
  // screen by its own width, and removal has to bring this size back.
  auto [baseW, baseH] = rootSize();
  auto name = atom("Pivra Display");

  const std::pair<int, int> sizes[] = {{960, 600}, {1280, 800}, {1440, 900}};
  for (auto [w, h] : sizes) {
    bool removed = false;
    auto id = monitors->create(w, h, [&] { removed = true; });
    ASSERT_EQ(id, name) << w;
    auto m = randr::monitor(*probe, name);
    ASSERT_TRUE(m) << w;
    EXPECT_EQ((std::array{m->x, m->y, m->width, m->height}), (std::array{baseW, 0, w, h}));
    EXPECT_TRUE(m->outputs.empty()) << "no CRTC shows it";
    EXPECT_EQ(rootSize(), std::make_pair(baseW + w, std::max(baseH, h)));
    // A second undo object on the same path reads the file, which shows that the note is on disk,
    // where it survives a crash, and not just in memory.
    EXPECT_TRUE(X11DisplayUndo(undoPath).record().virtualMonitor) << "noted before it was made";

    monitors->remove(*id);
    EXPECT_FALSE(randr::monitor(*probe, name)) << w;
    EXPECT_EQ(rootSize(), std::make_pair(baseW, baseH));
    EXPECT_FALSE(removed) << "our own removal is not reported";
    EXPECT_FALSE(std::filesystem::exists(undoPath));
  }

  auto id = monitors->create(960, 600, [] {});
  ASSERT_TRUE(id);
  // The id stays valid through a resize. The screen follows in both directions, measured from the
  // size without the monitor: base + 1440, then base + 960.
  ASSERT_TRUE(monitors->resize(*id, 1440, 900));
  EXPECT_EQ(randr::monitor(*probe, name)->width, 1440);
  EXPECT_EQ(rootSize(), std::make_pair(baseW + 1440, baseH));
  ASSERT_TRUE(monitors->resize(*id, 960, 600));
  EXPECT_EQ(rootSize(), std::make_pair(baseW + 960, baseH)) << "the screen shrinks with it";
  monitors.reset();
  EXPECT_FALSE(randr::monitor(*probe, name)) << "gone with the backend";
  EXPECT_EQ(rootSize(), std::make_pair(baseW, baseH));
}

TEST_F(XorgDisplays, MonitorRemovedByAnotherClientIsReportedOnce) {
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  ASSERT_TRUE(monitors);
  auto [baseW, baseH] = rootSize();
  int removals = 0;
  ASSERT_TRUE(monitors->create(1280, 800, [&] { ++removals; }));
  // Sent over the probe's connection, so to the backend it is another client's doing and has to
  // reach the callback, unlike a call to remove.
  XRRDeleteMonitor(probe->display(), DefaultRootWindow(probe->display()), atom("Pivra Display"));
  XSync(probe->display(), False);
  EXPECT_TRUE(loop.runUntil([&] { return removals > 0; }, 5.0));
  loop.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(rootSize(), std::make_pair(baseW, baseH));
}

TEST_F(XorgDisplays, LeftoverMonitorIsRemovedAtLaunch) {
  // A monitor left by an earlier run: 960 wide at x = 2048 reaches to 3008, which is the width
  // given to --fb.
  xrandr({"--fb", "3008x1536", "--setmonitor", "Pivra Display", "960/254x600/159+2048+0", "none"});
  ASSERT_TRUE(randr::monitor(*probe, atom("Pivra Display")));
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  ASSERT_TRUE(monitors);
  EXPECT_FALSE(randr::monitor(*probe, atom("Pivra Display")));
}

TEST_F(XorgDisplays, SecondOutputMirrorsTheVirtualMonitorAndComesBack) {
  twoOutputs();
  auto crtc0 = crtcOf("DUMMY0"), crtc1 = crtcOf("DUMMY1");
  ASSERT_TRUE(crtc0 && crtc1);
  auto before0 = crtcState(crtc0), before1 = crtcState(crtc1);
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  auto mirroring = take(X11Mirroring::open(xorg.name(), undo));
  ASSERT_TRUE(monitors && mirroring);
  auto virtualID = monitors->create(1280, 800, [] {});
  ASSERT_TRUE(virtualID);
  auto d0 = atom("DUMMY0"), d1 = atom("DUMMY1");
  auto online = mirroring->onlineDisplays();
  EXPECT_EQ(std::set<std::uint32_t>(online.begin(), online.end()),
            (std::set<std::uint32_t>{d0, d1, *virtualID}));
  EXPECT_EQ(mirroring->mainDisplay(), d0);
  EXPECT_EQ(mirroring->mirrorMaster(d1), 0u);

  ASSERT_TRUE(mirroring->beginConfiguration());
  mirroring->configureMirror(d0, *virtualID);
  mirroring->configureMirror(d1, *virtualID);
  ASSERT_TRUE(mirroring->completeConfiguration());
  for (auto crtc : {crtc0, crtc1}) {
    auto state = crtcState(crtc);
    // The virtual monitor starts at 1280 + 1280 = 2560, right of both outputs, so a mirroring CRTC
    // reads the screen from there.
    EXPECT_EQ(std::make_pair(state.x, state.y), std::make_pair(2560, 0))
        << "scans the virtual area";
  }
  EXPECT_EQ(mirroring->mirrorMaster(d1), *virtualID);
  EXPECT_EQ(X11DisplayUndo(undoPath).record().crtcs.size(), 2u) << "noted before applying";

  ASSERT_TRUE(mirroring->beginConfiguration());
  // A master of 0 ends the mirroring. The origins are given as well, because both CRTCs now sit at
  // 2560 and have to go back to 0 and 1280.
  mirroring->configureMirror(d0, 0);
  mirroring->configureMirror(d1, 0);
  mirroring->configureOrigin(d0, 0, 0);
  mirroring->configureOrigin(d1, 1280, 0);
  mirroring->configureOrigin(*virtualID, 2560, 0);
  ASSERT_TRUE(mirroring->completeConfiguration());
  EXPECT_EQ(crtcState(crtc0), before0);
  EXPECT_EQ(crtcState(crtc1), before1) << "origin and mode back";
  // A CRTC back in its original state needs no note any more, so an empty list is part of a
  // complete return.
  EXPECT_TRUE(undo.record().crtcs.empty());
}

TEST_F(XorgDisplays, RefusedStepRollsEveryCrtcBack) {
  // DUMMY1 is 1024 × 768: mirroring the 1280 × 800 area needs a scaling
  // transform, which the dummy driver refuses after DUMMY0 has already moved.
  twoOutputs(1024, 768);
  auto crtc0 = crtcOf("DUMMY0"), crtc1 = crtcOf("DUMMY1");
  auto before0 = crtcState(crtc0), before1 = crtcState(crtc1);
  // With the opposite order DUMMY1 would be refused before anything had moved, and the test would
  // pass without a rollback.
  ASSERT_LT(crtc0, crtc1) << "DUMMY0 is applied first";
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  auto mirroring = take(X11Mirroring::open(xorg.name(), undo));
  ASSERT_TRUE(monitors && mirroring);
  auto virtualID = monitors->create(1280, 800, [] {});
  ASSERT_TRUE(virtualID);

  ASSERT_TRUE(mirroring->beginConfiguration());
  mirroring->configureMirror(atom("DUMMY0"), *virtualID);
  mirroring->configureMirror(atom("DUMMY1"), *virtualID);
  EXPECT_FALSE(mirroring->completeConfiguration());
  EXPECT_EQ(crtcState(crtc0), before0);
  EXPECT_EQ(crtcState(crtc1), before1);
  EXPECT_TRUE(undo.record().crtcs.empty()) << "nothing left to undo";
}

// The original ramp cannot be noted for undoing: the display is not
// darkened, and the darkener hears that it is not dark.
TEST_F(XorgDisplays, GammaIsNotChangedWhenItsUndoNoteIsRefused) {
  auto crtc = crtcOf("DUMMY0");
  ASSERT_TRUE(crtc);
  auto original = distinctiveRamp(crtc, 0x2d2d);
  std::filesystem::create_directories(folder);
  // An ordinary file stands where the record's folder would have to be, so the note cannot be
  // written, whatever rights the test runs with.
  std::ofstream(folder / "blocker") << "x";
  X11DisplayUndo undo(folder / "blocker" / "display-undo.txt");
  auto gamma = take(X11Gamma::open(xorg.name(), undo));
  ASSERT_TRUE(gamma);
  OtherDisplaysDarkener darkener(OtherDisplaysDarkener::liveHardware(*gamma), nullptr, {});
  EXPECT_FALSE(darkener.setDarkened({atom("DUMMY0")}));
  EXPECT_TRUE(darkener.darkened().empty());
  EXPECT_EQ(randr::readGamma(*probe, crtc), original);
}

TEST_F(XorgDisplays, GammaGoesBlackAndComesBackExactly) {
  auto crtc = crtcOf("DUMMY0");
  ASSERT_TRUE(crtc);
  auto original = distinctiveRamp(crtc, 0x5a5a);
  X11DisplayUndo undo(undoPath);
  auto gamma = take(X11Gamma::open(xorg.name(), undo));
  ASSERT_TRUE(gamma);
  auto d0 = atom("DUMMY0");
  EXPECT_EQ(gamma->displayKey(d0), "DUMMY0");
  EXPECT_FALSE(gamma->brightness(d0)) << "the dummy outputs have no backlight";
  EXPECT_FALSE(gamma->isBlack(d0));

  EXPECT_TRUE(gamma->showBlack(d0));
  auto black = randr::readGamma(*probe, crtc);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->red.size(), original.red.size()) << "the CRTC's full gamma size";
  EXPECT_TRUE(allZero(*black));
  EXPECT_TRUE(gamma->isBlack(d0));
  // By now the CRTC's ramp is all zero; noting it again as the original would make the restore
  // below leave the display dark.
  gamma->showBlack(d0);  // again: the first original stays noted
  EXPECT_EQ(X11DisplayUndo(undoPath).record().gamma.at(crtc), original);

  gamma->restoreColors();
  EXPECT_EQ(randr::readGamma(*probe, crtc), original);
  EXPECT_TRUE(undo.record().empty());
}

// A child process that darkens and mirrors, then stops as told.
struct DarkeningChild {
  pid_t pid = -1;
  // The read end of a pipe: one byte comes once the displays are dark and mirrored, and the pipe
  // ends without one if the child fails earlier.
  int ready = -1;
};

// Forks a child that adds a virtual monitor, mirrors the other online displays onto it, blackens
// them and then runs its loop until a signal ends it. With guardSignals it restores the displays
// itself; with sentinel a second process does so after its death. The steps that are checked leave
// with exit codes of their own.
DarkeningChild startDarkeningChild(const std::string& display, const std::filesystem::path& path,
                                   bool guardSignals, bool sentinel = false) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    return {pid, fds[0]};
  }
  close(fds[0]);
  // Started and armed before any backend is opened, so it is already watching when the first
  // change is made.
  std::unique_ptr<X11DisplayUndoSentinel> watcher;
  if (sentinel) {
    watcher = X11DisplayUndoSentinel::start(path);
    if (!watcher) _exit(6);
    watcher->arm();
  }
  MainLoop loop;
  X11DisplayUndo undo(path);
  auto monitors = std::get<0>(X11VirtualMonitor::open(display, loop, undo));
  auto mirroring = std::get<0>(X11Mirroring::open(display, undo));
  auto gamma = std::get<0>(X11Gamma::open(display, undo));
  auto virtualID = monitors->create(1280, 800, [] {});
  if (!virtualID) _exit(3);
  auto displays = mirroring->onlineDisplays();
  mirroring->beginConfiguration();
  for (auto d : displays)
    if (d != *virtualID) mirroring->configureMirror(d, *virtualID);
  if (!mirroring->completeConfiguration()) _exit(4);
  for (auto d : displays)
    if (d != *virtualID) gamma->showBlack(d);
  std::unique_ptr<X11DisplayUndoSignals> guard;
  std::unique_ptr<X11Connection> restoreConnection;
  if (guardSignals) {
    // The restore gets a connection of its own, since the signal may arrive while another one is
    // in the middle of a request.
    restoreConnection = std::get<0>(X11Connection::open(display));
    guard = X11DisplayUndoSignals::install(loop, [&] { undo.restore(*restoreConnection); });
  }
  char byte = 'r';
  if (write(fds[1], &byte, 1) != 1) _exit(5);
  loop.run();
  // _exit runs no destructors and none of the exit handlers copied from the test process, so
  // nothing is restored here by an orderly end.
  _exit(0);
}

// Waits up to 20 s for the child's byte. A child that dies first closes its end, read gives 0 and
// the answer is false without the full wait. The descriptor is closed either way, so this can be
// called once per child.
bool waitReady(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  bool ok = poll(&p, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
  close(fd);
  return ok;
}

TEST_F(XorgDisplays, KilledProcessIsRestoredAtTheNextStart) {
  twoOutputs();
  auto crtc0 = crtcOf("DUMMY0"), crtc1 = crtcOf("DUMMY1");
  auto before0 = crtcState(crtc0), before1 = crtcState(crtc1);
  auto ramp0 = distinctiveRamp(crtc0, 0x1234), ramp1 = distinctiveRamp(crtc1, 0x0f0f);
  auto size = rootSize();

  auto child = startDarkeningChild(xorg.name(), undoPath, false);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitReady(child.ready)) << "the child did not darken and mirror";
  // The child's changes are confirmed before the kill; otherwise unchanged displays afterwards
  // would prove nothing.
  EXPECT_EQ(crtcState(crtc1).x, 2560) << "mirroring";
  EXPECT_TRUE(allZero(*randr::readGamma(*probe, crtc1))) << "dark";
  // SIGKILL cannot be handled, so the child puts nothing back and the record on disk is all that
  // is left.
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);

  // The next start: opening the virtual-display backend puts the record back.
  X11DisplayUndo undo(undoPath);
  ASSERT_FALSE(undo.record().empty()) << "the record survived the kill";
  MainLoop loop;
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  ASSERT_TRUE(monitors);
  EXPECT_EQ(crtcState(crtc0), before0);
  EXPECT_EQ(crtcState(crtc1), before1);
  EXPECT_EQ(randr::readGamma(*probe, crtc0), ramp0);
  EXPECT_EQ(randr::readGamma(*probe, crtc1), ramp1);
  EXPECT_FALSE(randr::monitor(*probe, atom("Pivra Display")));
  EXPECT_EQ(rootSize(), size);
  EXPECT_FALSE(std::filesystem::exists(undoPath));
}

TEST_F(XorgDisplays, BackendsGoneInAnyOrderLeaveNothingChanged) {
  twoOutputs();
  auto crtc0 = crtcOf("DUMMY0"), crtc1 = crtcOf("DUMMY1");
  auto before0 = crtcState(crtc0), before1 = crtcState(crtc1);
  auto ramp1 = distinctiveRamp(crtc1, 0x3c3c);
  auto size = rootSize();
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  auto mirroring = take(X11Mirroring::open(xorg.name(), undo));
  auto gamma = take(X11Gamma::open(xorg.name(), undo));
  ASSERT_TRUE(monitors && mirroring && gamma);
  auto virtualID = monitors->create(1440, 900, [] {});
  ASSERT_TRUE(virtualID);
  ASSERT_TRUE(mirroring->beginConfiguration());
  mirroring->configureMirror(atom("DUMMY1"), *virtualID);
  ASSERT_FALSE(mirroring->completeConfiguration()) << "1280 x 800 cannot scan 1440 x 900 here";
  ASSERT_TRUE(mirroring->beginConfiguration());
  // At x = 2000 the 1280 wide DUMMY1 reaches to 3280, past the original 2560 and into the added
  // area that ends at 4000. The server refuses a screen size that cuts off an active CRTC, so the
  // CRTC has to go back before the screen can shrink.
  mirroring->configureOrigin(atom("DUMMY1"), 2000, 100);
  ASSERT_TRUE(mirroring->completeConfiguration());
  gamma->showBlack(atom("DUMMY1"));

  // The virtual display first: DUMMY1 still sits in the added area.
  monitors.reset();
  gamma.reset();
  mirroring.reset();
  EXPECT_EQ(crtcState(crtc0), before0);
  EXPECT_EQ(crtcState(crtc1), before1);
  EXPECT_EQ(randr::readGamma(*probe, crtc1), ramp1);
  EXPECT_EQ(rootSize(), size);
  EXPECT_TRUE(undo.record().empty());
  EXPECT_FALSE(std::filesystem::exists(undoPath));
}

TEST_F(XorgDisplays, TerminatingSignalRestoresBeforeTheProcessEnds) {
  twoOutputs();
  auto crtc1 = crtcOf("DUMMY1");
  auto before1 = crtcState(crtc1);
  auto ramp1 = distinctiveRamp(crtc1, 0x0f0f);

  auto child = startDarkeningChild(xorg.name(), undoPath, true);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitReady(child.ready));
  kill(child.pid, SIGTERM);
  int status = 0;
  // Nothing is waited for after the child has ended: the handler must have finished restoring
  // before it lets the signal take effect.
  waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "ends by the same signal";
  EXPECT_EQ(crtcState(crtc1), before1);
  EXPECT_EQ(randr::readGamma(*probe, crtc1), ramp1);
  EXPECT_FALSE(randr::monitor(*probe, atom("Pivra Display")));
  EXPECT_FALSE(std::filesystem::exists(undoPath));
}

// A process that dies by SIGKILL or abort() with the displays dark and
// mirrored: its sentinel puts them back without any relaunch.
TEST_F(XorgDisplays, SentinelRestoresAfterAKillOrAnAbort) {
  twoOutputs();
  auto crtc0 = crtcOf("DUMMY0"), crtc1 = crtcOf("DUMMY1");
  auto before0 = crtcState(crtc0), before1 = crtcState(crtc1);
  auto ramp0 = distinctiveRamp(crtc0, 0x1234), ramp1 = distinctiveRamp(crtc1, 0x0f0f);
  auto size = rootSize();
  for (const bool abortItself : {false, true}) {
    SCOPED_TRACE(abortItself ? "abort()" : "SIGKILL");
    auto child = startDarkeningChild(xorg.name(), undoPath, false, true);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(waitReady(child.ready)) << "the child did not darken and mirror";
    EXPECT_TRUE(allZero(*randr::readGamma(*probe, crtc1))) << "dark";
    EXPECT_NE(crtcState(crtc1), before1) << "mirroring";
    // SIGABRT is what abort() raises.
    kill(child.pid, abortItself ? SIGABRT : SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The sentinel acts on its own time: wait for it, with a generous limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The sentinel is the child's process and not this one's, so it cannot be waited for; the
    // record file going away is the sign that it is done.
    while (std::filesystem::exists(undoPath) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(undoPath)) << "the record was put back";
    XSync(probe->display(), False);
    EXPECT_EQ(crtcState(crtc0), before0);
    EXPECT_EQ(crtcState(crtc1), before1);
    EXPECT_EQ(randr::readGamma(*probe, crtc0), ramp0);
    EXPECT_EQ(randr::readGamma(*probe, crtc1), ramp1);
    EXPECT_FALSE(randr::monitor(*probe, atom("Pivra Display")));
    EXPECT_EQ(rootSize(), size);
  }
}

// Instance A ends late: it has put its displays back, but its process lives
// on (its sentinel still armed) while instance B starts, darkens a display and
// records that. When A is then killed, A's sentinel leaves B's change and B's
// record alone: the record names B as its writer.
TEST_F(XorgDisplays, AnEarlierInstanceKilledLateLeavesTheNextOnesChangesAlone) {
  twoOutputs();
  auto crtc1 = crtcOf("DUMMY1");
  const auto before1 = crtcState(crtc1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t a = fork();
  if (a == 0) {
    close(fds[0]);
    auto watcher = X11DisplayUndoSentinel::start(undoPath);
    if (!watcher) _exit(6);
    watcher->arm();
    {
      // The block ends A's backends before the id is sent, so what B sees afterwards is a restored
      // display and no record file.
      MainLoop loop;
      X11DisplayUndo undo(undoPath);
      auto gamma = std::get<0>(X11Gamma::open(xorg.name(), undo));
      auto connection = std::get<0>(X11Connection::open(xorg.name()));
      for (auto d : gamma->onlineDisplays()) gamma->showBlack(d);
      undo.restore(*connection);  // A's own changes are back
    }
    const pid_t sentinel = watcher->pid();
    if (write(fds[1], &sentinel, sizeof sentinel) != sizeof sentinel) _exit(5);
    pause();  // still ending: killed by the test
    _exit(0);
  }
  close(fds[1]);
  pid_t sentinel = 0;
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  ASSERT_EQ(read(fds[0], &sentinel, sizeof sentinel), ssize_t(sizeof sentinel));
  close(fds[0]);
  ASSERT_FALSE(std::filesystem::exists(undoPath)) << "A left nothing to undo";

  // B (this process) makes its changes.
  X11DisplayUndo undo(undoPath);
  auto gamma = take(X11Gamma::open(xorg.name(), undo));
  ASSERT_TRUE(gamma);
  ASSERT_TRUE(gamma->showBlack(atom("DUMMY1")));
  const auto record = X11DisplayUndo(undoPath).record();
  EXPECT_EQ(record.writer, getpid());

  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
  // A's sentinel ends once it has decided: wait for it, with a generous limit.
  const auto gone = [sentinel] {
    std::ifstream stat("/proc/" + std::to_string(sentinel) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The checks below say something only once the sentinel has ended; before that, B's change could
  // be unharmed just because it had not acted yet.
  ASSERT_TRUE(gone()) << "A's sentinel did not end";
  XSync(probe->display(), False);
  EXPECT_TRUE(allZero(*randr::readGamma(*probe, crtc1))) << "B's darkening stays";
  EXPECT_EQ(X11DisplayUndo(undoPath).record(), record) << "B's record stays";
  EXPECT_EQ(crtcState(crtc1), before1);
  gamma.reset();
}

// An outside layout change without --fb shrinks the screen under the Pivra
// Display: the screen is enlarged again on the change's notification, and
// the monitor stays, inside the screen, with nobody told of a removal.
TEST_F(XorgDisplays, AnOutsideShrinkUnderTheVirtualMonitorIsUndoneByEnlargingAgain) {
  twoOutputs();
  MainLoop loop;
  X11DisplayUndo undo(undoPath);
  auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
  ASSERT_TRUE(monitors);
  bool removed = false;
  auto id = monitors->create(1280, 800, [&] { removed = true; });
  ASSERT_TRUE(id);
  auto m = randr::monitor(*probe, atom("Pivra Display"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 2560);
  ASSERT_EQ(rootSize(), std::make_pair(3840, 800));

  // With no --fb, xrandr fits the screen to the outputs that are left: 1280 x 800, while the
  // virtual monitor still reaches from 2560 to 3840.
  xrandr({"--output", "DUMMY1", "--off"});
  XSync(probe->display(), False);
  const auto inside = [&] {
    auto now = randr::monitor(*probe, atom("Pivra Display"));
    auto [w, h] = rootSize();
    return now && now->x + now->width <= w && now->y + now->height <= h;
  };
  // The change notification is handled on the loop, so the enlarging can only come while it runs.
  EXPECT_TRUE(loop.runUntil(inside, 10)) << "the screen is as large as the monitor needs";
  EXPECT_EQ(rootSize(), std::make_pair(3840, 800));
  EXPECT_FALSE(removed);
  EXPECT_TRUE(X11DisplayUndo(undoPath).record().virtualMonitor);

  monitors->remove(*id);
  EXPECT_FALSE(randr::monitor(*probe, atom("Pivra Display")));
  // The remembered 2560 comes back even though DUMMY1 is off and 1280 would be enough.
  EXPECT_EQ(rootSize().first, 2560) << "the size from before the Pivra Display";
}

// A record of an earlier server of the same display name (or of another
// display) names another instance: it is discarded, not replayed, and the
// first change on this server is made.
TEST_F(XorgDisplays, ARecordOfAnotherServerInstanceIsDiscarded) {
  twoOutputs();
  auto crtc1 = crtcOf("DUMMY1");
  auto ramp1 = distinctiveRamp(crtc1, 0x5a5a);
  // The identity is the display name, a space and an id of the server instance. The first stale
  // value has the right name with another id, the second another display.
  for (const std::string& stale :
       {xorg.name() + " 0123456789abcdef0123456789abcdef", std::string(":99")}) {
    SCOPED_TRACE(stale);
    {
      X11DisplayUndo earlier(undoPath);
      X11CrtcState bogus;
      bogus.x = 4000;
      // Replayed by mistake, this note would move DUMMY1 from 1280 to 4000. The block ends before
      // the next undo object is made, so that one has only the file to go by.
      ASSERT_TRUE(earlier.noteCrtc(stale, static_cast<std::uint32_t>(crtc1), bogus));
    }
    X11DisplayUndo undo(undoPath);
    MainLoop loop;
    auto monitors = take(X11VirtualMonitor::open(xorg.name(), loop, undo));
    ASSERT_TRUE(monitors);
    EXPECT_EQ(crtcState(crtc1).x, 1280) << "not replayed onto this server";
    EXPECT_TRUE(undo.record().empty());
    auto gamma = take(X11Gamma::open(xorg.name(), undo));
    ASSERT_TRUE(gamma);
    EXPECT_TRUE(gamma->showBlack(atom("DUMMY1")));
    EXPECT_NE(undo.record().display.find(xorg.name() + " "), std::string::npos);
    gamma.reset();
    EXPECT_EQ(randr::readGamma(*probe, crtc1), ramp1);
  }
}

}  // namespace
}  // namespace kiv
