// The built program and the tray host, each in processes of their own: the
// program on scripts/test's Xvfb; this test binary again (the tray child,
// Main.cpp) on an Xvfb of its own with trayer as the tray host.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/appshell/ChildProcess.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/X11TestServer.h"

#include "tests/support/Openbox.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

using Child = test::ChildProcess;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p))
      out.append(buffer.data(), n);
    ::pclose(p);
  }
  return out;
}

// Top-level windows of the program "pivra-companion" titled "Pivra Companion".
std::vector<unsigned long> companionWindowIDs(const std::string& display) {
  const std::string tree = run("xwininfo -display '" + display + "' -root -tree 2>/dev/null");
  std::vector<unsigned long> ids;
  for (std::size_t at = 0;
       (at = tree.find("\"Pivra Companion\": (\"pivra-companion\"", at)) != std::string::npos;
       ++at) {
    const std::size_t line = tree.rfind('\n', at);
    ids.push_back(std::stoul(tree.substr(line == std::string::npos ? 0 : line + 1), nullptr, 16));
  }
  return ids;
}

int companionWindows(const std::string& display) {
  return static_cast<int>(companionWindowIDs(display).size());
}

// What a window manager sends when the user closes a window.
bool sendDeleteWindow(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
  XCloseDisplay(d);
  return sent != 0;
}

template <typename Predicate>
bool waitFor(Predicate predicate, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Scratch {
  std::filesystem::path root;
  Scratch() {
    char pattern[] = "/tmp/pivra-smoke.XXXXXX";
    root = ::mkdtemp(pattern);
    for (const char* d : {"home", "config", "data", "runtime"}) {
      std::filesystem::create_directory(root / d);
    }
    ::chmod((root / "runtime").c_str(), 0700);
  }
  ~Scratch() { std::filesystem::remove_all(root); }
  std::map<std::string, std::string> environment(const std::string& display) const {
    return {{"DISPLAY", display},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"QT_QPA_PLATFORM", ""},
            {"PIVRA_APPSHELL_CHILD", ""}};
  }
};

// Without an X server (DISPLAY unset, or naming no server) the program says
// what it needs and ends with an error status, before Qt would abort.
TEST(Program, WithoutAnXServerSaysWhatItNeedsAndEnds) {
  Scratch scratch;
  for (const std::string display : {"", ":4999"}) {
    SCOPED_TRACE("DISPLAY=" + display);
    const auto log = scratch.root / "program.log";
    Child program({PIVRA_COMPANION_PROGRAM}, scratch.environment(display), log.string());
    ASSERT_GT(program.pid(), 0);
    EXPECT_EQ(program.wait(60), 1) << readFile(log);
    const std::string said = readFile(log);
    EXPECT_NE(said.find("need an X11 session"), std::string::npos) << said;
    EXPECT_NE(said.find("./scripts/run"), std::string::npos) << said;
    EXPECT_EQ(said.find("platform plugin"), std::string::npos) << said;
  }
}

TEST(Program, ShowsItsWindowRaisesOnASecondLaunchAndEndsOnSigterm) {
  SKIP_WITHOUT_X_SERVER();
  const std::string display = std::getenv("DISPLAY");
  Scratch scratch;
  const auto env = scratch.environment(display);
  const auto log = scratch.root / "program.log";
  Child program({PIVRA_COMPANION_PROGRAM}, env, log.string());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return companionWindows(display) == 1 || !program.running(); }, 30))
      << readFile(log);
  ASSERT_TRUE(program.running()) << readFile(log);
  ASSERT_EQ(companionWindows(display), 1) << readFile(log);

  // A second launch of the same user hands over and ends; no second window.
  Child second({PIVRA_COMPANION_PROGRAM}, env);
  EXPECT_EQ(second.wait(30), 0);
  EXPECT_EQ(companionWindows(display), 1);
  EXPECT_TRUE(program.running());

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(30), 0) << readFile(log);
  EXPECT_TRUE(waitFor([&] { return companionWindows(display) == 0; }, 10));

  // Without a tray host, closing the window (as a window manager does) ends it.
  Child again({PIVRA_COMPANION_PROGRAM}, env, log.string());
  ASSERT_TRUE(waitFor([&] { return companionWindows(display) == 1 || !again.running(); }, 30))
      << readFile(log);
  const auto ids = companionWindowIDs(display);
  ASSERT_EQ(ids.size(), 1u) << readFile(log);
  ASSERT_TRUE(sendDeleteWindow(display, ids[0]));
  EXPECT_EQ(again.wait(30), 0) << readFile(log);
}

// One instance per X display, whatever the environment: a second launch from
// a plain shell (no runtime or settings folder, another home) finds the first
// on the display itself, hands over and ends, and leaves its Pivra Display alone.
TEST(Program, ASecondLaunchFromAPlainShellLeavesTheFirstsDisplayAlone) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  Scratch scratch;
  const auto env = scratch.environment(xorg.name());
  const auto log = scratch.root / "program.log";
  Child program({PIVRA_COMPANION_PROGRAM}, env, log.string());
  ASSERT_TRUE(waitFor([&] { return companionWindows(xorg.name()) == 1 || !program.running(); }, 30))
      << readFile(log);
  // The first one's virtual display (as it makes it: a monitor over no output).
  test::runXrandr(xorg.name(), {"--setmonitor", "Pivra Display", "640/170x400/100+0+0", "none"});
  const auto monitors = [&] { return run("xrandr -display '" + xorg.name() + "' --listmonitors"); };
  ASSERT_NE(monitors().find("Pivra Display"), std::string::npos) << monitors();

  auto plain = env;
  plain["XDG_RUNTIME_DIR"] = "";
  plain["XDG_CONFIG_HOME"] = "";
  plain["XDG_DATA_HOME"] = "";
  plain["HOME"] = (scratch.root / "data").string();
  const auto secondLog = scratch.root / "second.log";
  Child second({PIVRA_COMPANION_PROGRAM}, plain, secondLog.string());
  EXPECT_EQ(second.wait(30), 0) << readFile(secondLog);
  EXPECT_NE(monitors().find("Pivra Display"), std::string::npos) << monitors();
  EXPECT_TRUE(program.running()) << readFile(log);
  EXPECT_EQ(companionWindows(xorg.name()), 1);
}

// The window's smallest frame, decorations and menu bar included, fits the
// smallest Pivra Display (960 x 600): gathered there, all of it can be reached.
TEST(Program, ItsSmallestWindowFitsTheSmallestPivraDisplay) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  Display* client = XOpenDisplay(xorg.name().c_str());
  ASSERT_TRUE(client);
  test::Openbox openbox(xorg.name());
  ASSERT_TRUE(openbox.waitUntilManaging(client)) << "openbox did not start (package openbox)";
  Scratch scratch;
  const auto log = scratch.root / "program.log";
  Child program({PIVRA_COMPANION_PROGRAM}, scratch.environment(xorg.name()), log.string());
  ASSERT_TRUE(waitFor([&] { return companionWindows(xorg.name()) == 1 || !program.running(); }, 30))
      << readFile(log);
  const Window window = companionWindowIDs(xorg.name()).front();
  long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
  XSizeHints hints{};
  ASSERT_TRUE(waitFor(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        bool read = XGetWindowProperty(
                        client, window, XInternAtom(client, "_NET_FRAME_EXTENTS", False), 0, 4,
                        False, XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
                    data && count == 4;
        if (read)
          for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
        if (data) XFree(data);
        long supplied = 0;
        return read && XGetWMNormalHints(client, window, &hints, &supplied) &&
               (hints.flags & PMinSize);
      },
      10));
  EXPECT_LE(hints.min_width + extents[0] + extents[1], 960);
  EXPECT_LE(hints.min_height + extents[2] + extents[3], 600)
      << "smallest client " << hints.min_width << "x" << hints.min_height << ", decorations "
      << extents[2] << " above and " << extents[3] << " below";
  XCloseDisplay(client);
}

TEST(Program, WithATrayHostClosingKeepsRunning) {
  test::PrivateXvfb xvfb("1280x800x24");
  if (!xvfb.started()) {
    if (test::underCi()) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start";
  }
  Scratch scratch;
  auto env = scratch.environment(xvfb.name());
  const auto trayLog = scratch.root / "trayer.log";
  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
               env, trayLog.string());
  ASSERT_GT(trayer.pid(), 0) << "trayer is in scripts/install-deps";
  // The child waits until the tray's selection has an owner.
  env["PIVRA_APPSHELL_CHILD"] = "tray";
  env["QT_QPA_PLATFORM"] = "xcb";
  const auto childLog = scratch.root / "child.log";
  Child child({std::filesystem::read_symlink("/proc/self/exe").string()}, env, childLog.string());
  const int status = child.wait(60);
  EXPECT_EQ(status, 0) << readFile(childLog) << readFile(trayLog);
  EXPECT_TRUE(trayer.running()) << readFile(trayLog);
}

}  // namespace
}  // namespace kiv
