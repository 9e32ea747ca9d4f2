// The Pivra-only mode against changes made by other clients, on an Xorg with
// the dummy driver (two outputs) and openbox, with the program's platform and
// model in this process: whatever another client did to the outputs while the
// mode was on, turning it off puts the outputs, the screen size, the gamma
// ramps and the windows back as they were, and no window is left where no
// output shows it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/x11/windows/X11FrontWindow.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"
#include "tests/support/Settles.h"
#include "tests/support/ThreadWrites.h"
#include "tests/support/TimerLag.h"

// Xlib's macros clash with GoogleTest: last.
#include "tests/support/TwoOutputDesktop.h"
#include "tests/support/PagerRequests.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace kiv {
namespace {

// What a user sees of the displays: each output's CRTC, its gamma ramp's
// ends, and the screen size, read fresh from the server.
struct OutputState {
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long mode = 0;
  unsigned gammaMid = 0, gammaTop = 0;
  bool operator==(const OutputState&) const = default;
};
struct DisplayState {
  int screenWidth = 0, screenHeight = 0;
  std::map<std::string, OutputState> outputs;  // connected outputs with a CRTC
  bool operator==(const DisplayState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DisplayState& s) {
  out << "screen " << s.screenWidth << "x" << s.screenHeight;
  for (const auto& [name, o] : s.outputs)
    out << "; " << name << " " << o.width << "x" << o.height << "+" << o.x << "+" << o.y
        << " mode 0x" << std::hex << o.mode << std::dec << " gamma " << o.gammaMid << "/"
        << o.gammaTop;
  return out;
}

DisplayState readDisplays(Display* d) {
  DisplayState state;
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &width, &height, &border, &depth);
  state.screenWidth = int(width);
  state.screenHeight = int(height);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; resources && i < resources->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    if (output && output->crtc) {
      OutputState o;
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc)) {
        o = {crtc->x, crtc->y, int(crtc->width), int(crtc->height), crtc->mode, 0, 0};
        XRRFreeCrtcInfo(crtc);
      }
      if (XRRCrtcGamma* gamma = XRRGetCrtcGamma(d, output->crtc)) {
        if (gamma->size > 0) {
          o.gammaMid = gamma->green[gamma->size / 2];
          o.gammaTop = gamma->green[gamma->size - 1];
        }
        XRRFreeGamma(gamma);
      }
      state.outputs[output->name] = o;
    }
    if (output) XRRFreeOutputInfo(output);
  }
  if (resources) XRRFreeScreenResources(resources);
  return state;
}

struct PivraOnlyOutsideChange : test::TwoOutputDesktop {
  PivraOnlyOutsideChange() : TwoOutputDesktop("pivra-outside") {}

  void TearDown() override {
    model.reset();
    system.reset();
    TwoOutputDesktop::TearDown();
  }

  void startModel() {
    system = systemPlatform(loop);
    model = CompanionModel::make(system->platform());
    model->setPivraDisplaySize(PivraDisplaySize::balanced);
    model->setPivraDisplayEnabled(true);
  }

  // A window that asks for (x, y) as the user's choice, so that the window
  // manager keeps it there.
  Window addWindow(int x, int y, unsigned width = 400, unsigned height = 300) {
    const Window window =
        XCreateSimpleWindow(client, DefaultRootWindow(client), x, y, width, height, 1, 0, 0xffffff);
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(client, window, &hints);
    XMapWindow(client, window);
    XSync(client, False);
    EXPECT_TRUE(loop.runUntil([&] { return test::Openbox::managed(client, window); }, 10));
    return window;
  }

  std::vector<std::optional<DesktopRect>> frames(const std::vector<Window>& windows) {
    std::vector<std::optional<DesktopRect>> list;
    for (Window w : windows) list.push_back(port.windowFrame(w));
    return list;
  }

  // Runs the loop until `predicate` has held for half a second, within `seconds`.
  bool settles(const std::function<bool()>& predicate, double seconds) {
    return test::settlesWithin(predicate, seconds,
                               [this](double pass) { loop.runUntil([] { return false; }, pass); });
  }

  // Every window's centre lies on an output.
  bool everyWindowShown(const std::vector<Window>& windows) {
    const auto state = readDisplays(client);
    for (const auto& frame : frames(windows)) {
      if (!frame) return false;
      const double cx = frame->x + frame->width / 2, cy = frame->y + frame->height / 2;
      bool shown = false;
      for (const auto& [name, o] : state.outputs)
        if (cx >= o.x && cx < o.x + o.width && cy >= o.y && cy < o.y + o.height) shown = true;
      if (!shown) return false;
    }
    return true;
  }

  // Until the windows' frames have stayed the same for half a second.
  std::vector<std::optional<DesktopRect>> settledFrames(const std::vector<Window>& windows) {
    std::vector<std::optional<DesktopRect>> last;
    EXPECT_TRUE(settles(
        [&] {
          const auto now = frames(windows);
          const bool same = now == last;
          last = now;
          return same;
        },
        10));
    return last;
  }

  MainLoop loop;
  std::unique_ptr<SystemPlatform> system;
  std::shared_ptr<CompanionModel> model;
};

// Another client changes the outputs while the mode is on; turning it off
// puts the outputs, the screen and the windows back, and the screen gets its
// own size back once the Pivra Display goes.
TEST_F(PivraOnlyOutsideChange, TurningOffUndoesWhateverAnotherClientDid) {
  const std::vector<Window> windows{addWindow(150, 140), addWindow(2100, 200)};
  const auto before = settledFrames(windows);
  const DisplayState displaysBefore = readDisplays(client);
  ASSERT_EQ(displaysBefore.outputs.size(), 2u) << displaysBefore;
  startModel();
  const std::vector<std::vector<std::string>> changes{
      {"--fb", "4800x800"},
      {"--output", "DUMMY1", "--right-of", "DUMMY0"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE("xrandr " + change[0] + " " + change[1]);
    model->setPivraOnlyEnabled(true);
    ASSERT_TRUE(model->pivraOnlyEnabled()) << model->pivraDisplayMessage().value_or("");
    ASSERT_TRUE(settles(
        [&] {
          for (const auto& frame : frames(windows))
            if (!frame || frame->x < 3200) return false;
          return true;
        },
        15));
    test::runXrandr(xorg.name(), change);
    loop.runUntil([] { return false; }, 1.5);
    model->setPivraOnlyEnabled(false);
    std::vector<std::optional<DesktopRect>> after;
    EXPECT_TRUE(settles([&] { return (after = frames(windows)) == before; }, 10))
        << "windows back home";
    DisplayState expected = displaysBefore;
    expected.screenWidth = 3200 + 1280;
    EXPECT_EQ(readDisplays(client), expected) << "outputs back, the Pivra Display kept";
    EXPECT_TRUE(everyWindowShown(windows));
  }
  model->setPivraDisplayEnabled(false);
  loop.runUntil([] { return false; }, 0.5);
  EXPECT_EQ(readDisplays(client), displaysBefore) << "the screen's own size once the display goes";
}

// The writes one more window adds to the switch (12.4 with openbox: its owner,
// type, state, frame and extents read once): a window moved at once instead of
// on a later loop turn adds two more.
constexpr double kWritesPerWindowRead = 13;

// Turning the mode on holds the loop briefly, however many windows are open:
// the windows are read once each, and their moves go out one per loop turn.
// The switch's writes with ten windows are set against its writes with one
// window, on the same server; the time each took and a 10 ms timer's worst
// lateness are printed only.
TEST_F(PivraOnlyOutsideChange, TurningOnWithTenWindowsHoldsTheLoopBriefly) {
  std::vector<Window> windows{addWindow(40, 60)};
  const auto home = settledFrames(windows);
  startModel();
  loop.runUntil([] { return false; }, 0.3);
  // Turns the mode on from a loop turn of its own, as a click does: the
  // writes it made there and the time it took.
  const auto turnOn = [&](double& writes) {
    double held = -1;
    auto later = loop.after(0.05, [&] {
      const auto start = std::chrono::steady_clock::now();
      writes = test::writesIn([&] { model->setPivraOnlyEnabled(true); });
      held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    const double worst = test::runMeasuringTimerLag(loop, 1.0);
    std::printf(
        "turning the mode on with %zu window(s): %.0f writes, %.1f ms, worst lateness %.1f ms\n",
        windows.size(), writes, held * 1000, worst * 1000);
    ASSERT_TRUE(model->pivraOnlyEnabled());
    EXPECT_TRUE(settles(
        [&] {
          for (const auto& frame : frames(windows))
            if (!frame || frame->x < 3200) return false;
          return true;
        },
        15))
        << "every window gathered";
  };
  double one = -1, ten = -1;
  turnOn(one);
  model->setPivraOnlyEnabled(false);
  ASSERT_TRUE(settles([&] { return frames(windows) == home; }, 15)) << "the window back home";
  for (int i = 1; i < 10; ++i) windows.push_back(addWindow(40 + 60 * i, 60 + 40 * (i % 5)));
  settledFrames(windows);
  turnOn(ten);
  ASSERT_GE(one, 0);
  ASSERT_GE(ten, 0);
  // Each window read once costs a few round trips; moving the windows at
  // once, or reading them again for each move, costs dozens more.
  EXPECT_LE(ten - one, 9 * kWritesPerWindowRead) << "turning the mode on held the loop";
}

// A text size that an output has no mode for (the dummy driver cannot scale):
// the mode goes off with the sentence of a refused start and its reason, and
// the outputs are back as they were, with no margin of another size.
TEST_F(PivraOnlyOutsideChange, ATextSizeTheOutputsLackTurnsTheModeOffAndSaysWhy) {
  const std::vector<Window> windows{addWindow(150, 140)};
  const auto before = settledFrames(windows);
  const DisplayState displaysBefore = readDisplays(client);
  startModel();
  model->setPivraOnlyEnabled(true);
  ASSERT_TRUE(model->pivraOnlyEnabled()) << model->pivraDisplayMessage().value_or("");
  model->setPivraDisplaySize(PivraDisplaySize::moreSpace);
  EXPECT_FALSE(model->pivraOnlyEnabled());
  const auto message = model->pivraDisplayMessage().value_or("");
  EXPECT_EQ(message.rfind(std::string(CompanionModel::kMirroringRefused), 0), 0u) << message;
  EXPECT_NE(message.find("has no 1440 \u00d7 900 mode"), std::string::npos) << message;
  EXPECT_TRUE(settles([&] { return frames(windows) == before; }, 10));
  DisplayState expected = displaysBefore;
  expected.screenWidth = 3200 + 1440;
  EXPECT_EQ(readDisplays(client), expected);
}

// Windows in every state end on an output, in that state, after a cycle: a
// window opened on the Pivra Display while the mode was on, a full-screen
// window, a minimised window (where it was), and a maximised window, which
// also keeps its own size for when it is unmaximised.
TEST_F(PivraOnlyOutsideChange, EveryWindowEndsOnAnOutputInItsOwnState) {
  const Window plain = addWindow(150, 140), minimised = addWindow(300, 600),
               maximised = addWindow(2000, 100, 520, 450), fullScreen = addWindow(700, 200);
  XIconifyWindow(client, minimised, DefaultScreen(client));
  port.maximize(maximised);
  port.setFullScreen(fullScreen, true);
  XSync(client, False);
  ASSERT_TRUE(settles(
      [&] {
        return port.windowState(minimised).minimized && port.windowState(maximised).maximized &&
               port.windowState(fullScreen).fullScreen;
      },
      10));
  const std::vector<Window> kept{plain, minimised};
  const auto before = settledFrames(kept);
  const auto maximisedBefore = port.windowFrame(maximised);
  const DisplayState displaysBefore = readDisplays(client);
  startModel();
  model->setPivraOnlyEnabled(true);
  ASSERT_TRUE(model->pivraOnlyEnabled()) << model->pivraDisplayMessage().value_or("");
  ASSERT_TRUE(settles(
      [&] {
        const auto frame = port.windowFrame(plain);
        const auto big = port.windowFrame(maximised);
        return frame && frame->x >= 3200 && big && big->x >= 3200 &&
               port.windowState(maximised).maximized;
      },
      15));
  const Window opened = addWindow(3400, 150);
  model->setPivraOnlyEnabled(false);
  const std::vector<Window> all{plain, minimised, maximised, fullScreen, opened};
  EXPECT_TRUE(settles([&] { return frames(kept) == before && everyWindowShown(all); }, 10))
      << "home again, and every window on an output";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto frame = port.windowFrame(all[i]);
    ASSERT_TRUE(frame);
    SCOPED_TRACE("window " + std::to_string(i) + " at " + std::to_string(int(frame->x)) + "," +
                 std::to_string(int(frame->y)) + " " + std::to_string(int(frame->width)) + "x" +
                 std::to_string(int(frame->height)));
    EXPECT_TRUE(everyWindowShown({all[i]}));
  }
  EXPECT_TRUE(port.windowState(minimised).minimized);
  EXPECT_TRUE(port.windowState(fullScreen).fullScreen);
  EXPECT_TRUE(port.windowState(maximised).maximized);
  EXPECT_EQ(port.windowFrame(maximised), maximisedBefore);
  EXPECT_EQ(readDisplays(client).outputs, displaysBefore.outputs);
  // Unmaximised, the window has its own size and place again.
  test::requestWindowState(client, maximised, false, "_NET_WM_STATE_MAXIMIZED_VERT",
                           "_NET_WM_STATE_MAXIMIZED_HORZ");
  std::optional<DesktopRect> normal;
  EXPECT_TRUE(settles(
      [&] {
        normal = port.windowFrame(maximised);
        return !port.windowState(maximised).maximized && normal && normal->x == 2000 &&
               normal->y == 100;
      },
      10))
      << "normal frame " << (normal ? normal->x : -1) << "," << (normal ? normal->y : -1) << " "
      << (normal ? normal->width : -1) << "x" << (normal ? normal->height : -1);
  EXPECT_LT(normal ? normal->width : 9999, 600);
}

}  // namespace
}  // namespace kiv
