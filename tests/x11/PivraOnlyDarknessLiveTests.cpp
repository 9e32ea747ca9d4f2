// The Pivra-only mode's darkening against display changes by another client,
// on an Xorg with the dummy driver (two outputs), with the program's platform
// and model in this process. When a change takes the area under the pointer
// away, the X server moves the pointer onto an output that remains, and that
// move restarts the X idle count as input would; so does the mode's own
// answer to the change. Neither is anyone at the computer: the outputs the
// mode darkens are dark again once the change is answered, and stay dark.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/OtherDisplaysDarkener.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Gamma.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ThreadWrites.h"

// Xlib's macros clash with GoogleTest: last.
#include "tests/support/TwoOutputDesktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kiv {
namespace {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// Each output that a CRTC shows: where, and the top of its green ramp
// (0 for a black ramp), read fresh from the server.
struct Shown {
  Area area;
  unsigned gammaTop = 0;
};

std::map<std::string, Shown> shownOutputs(Display* d) {
  std::map<std::string, Shown> outputs;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; resources && i < resources->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    if (output && output->crtc) {
      Shown shown;
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc)) {
        shown.area = {crtc->x, crtc->y, int(crtc->width), int(crtc->height)};
        XRRFreeCrtcInfo(crtc);
      }
      if (XRRCrtcGamma* gamma = XRRGetCrtcGamma(d, output->crtc)) {
        if (gamma->size > 0) shown.gammaTop = gamma->green[gamma->size - 1];
        XRRFreeGamma(gamma);
      }
      outputs[output->name] = shown;
    }
    if (output) XRRFreeOutputInfo(output);
  }
  if (resources) XRRFreeScreenResources(resources);
  return outputs;
}

std::optional<Area> pivraDisplayArea(Display* d) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  std::optional<Area> area;
  const Atom name = XInternAtom(d, "Pivra Display", True);
  for (int i = 0; i < count; ++i)
    if (monitors[i].name == name)
      area = Area{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
  if (monitors) XRRFreeMonitors(monitors);
  return area;
}

// Every output a CRTC shows mirrors the Pivra Display.
bool mirrorsPivraDisplay(Display* d) {
  const auto area = pivraDisplayArea(d);
  const auto outputs = shownOutputs(d);
  if (!area || outputs.empty()) return false;
  for (const auto& [name, shown] : outputs)
    if (!(shown.area == *area)) return false;
  return true;
}

bool everyOutputBlack(Display* d) {
  const auto outputs = shownOutputs(d);
  for (const auto& [name, shown] : outputs)
    if (shown.gammaTop != 0) return false;
  return !outputs.empty();
}

TEST(PivraOnlyDarknessLive, AnotherClientsDisplayChangeLeavesTheOutputsDark) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  const std::string display = xorg.name();
  test::showTwoOutputs(display);
  Display* client = XOpenDisplay(display.c_str());
  ASSERT_TRUE(client);
  const auto outputsBefore = shownOutputs(client);
  ASSERT_EQ(outputsBefore.size(), 2u);

  char pattern[] = "/tmp/pivra-darkness-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::filesystem::path folder = pattern;
  {
    test::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", folder.c_str());
    environment.set("DISPLAY", display);
    MainLoop loop;
    auto system = systemPlatform(loop);
    // The darkness updates, counted by their one reading of the idle time.
    Platform platform = system->platform();
    ASSERT_TRUE(platform.localIdleSeconds);
    int updates = 0;
    platform.localIdleSeconds = [read = platform.localIdleSeconds, &updates] {
      ++updates;
      return read();
    };
    auto model = CompanionModel::make(platform);
    model->setPivraDisplaySize(PivraDisplaySize::balanced);
    model->setPivraDisplayEnabled(true);
    ASSERT_TRUE(model->pivraDisplay().displayID());

    // Each change moves the outputs away from the Pivra Display's area (xrandr
    // puts the leftmost at 0) and away from the pointer.
    const std::vector<std::vector<std::string>> changes{
        {"--fb", "4800x800"},
        {"--output", "DUMMY1", "--right-of", "DUMMY0"},
        {"--output", "DUMMY1", "--off"},
    };
    for (const auto& change : changes) {
      SCOPED_TRACE("xrandr " + change[0] + " " + change[1]);
      model->setPivraOnlyEnabled(true);
      ASSERT_TRUE(model->pivraOnlyEnabled()) << model->pivraDisplayMessage().value_or("");
      ASSERT_TRUE(loop.runUntil([&] { return mirrorsPivraDisplay(client); }, 30));
      // Someone at the computer puts the pointer in the middle of what the
      // outputs show; then the phone acts, and the outputs go dark.
      const auto area = *pivraDisplayArea(client);
      const int pointerX = area.x + area.width / 2, pointerY = area.y + area.height / 2;
      XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, pointerX, pointerY);
      XSync(client, False);
      model->notePhoneInput();
      ASSERT_TRUE(loop.runUntil([&] { return everyOutputBlack(client); }, 30))
          << "the phone's input darkens the outputs";
      // The phone's input lies more than 2 s back when the change comes.
      ASSERT_TRUE(
          loop.runUntil([&] { return loop.uptime() - model->lastPhoneInputAt() > 2.5; }, 30));

      test::runXrandr(display, change);
      Window root = 0, child = 0;
      int x = 0, y = 0, winX = 0, winY = 0;
      unsigned mask = 0;
      XQueryPointer(client, DefaultRootWindow(client), &root, &child, &x, &y, &winX, &winY, &mask);
      EXPECT_FALSE(x == pointerX && y == pointerY) << "the server moved the pointer";

      // The mode answers the change (the outputs mirror the Pivra Display
      // again), and two darkness updates after that the outputs are dark.
      int mirroredAt = -1;
      EXPECT_TRUE(loop.runUntil(
          [&] {
            if (mirroredAt < 0 && mirrorsPivraDisplay(client)) mirroredAt = updates;
            return mirroredAt >= 0 && updates >= mirroredAt + 2 && everyOutputBlack(client);
          },
          30))
          << "outputs lit after the change";
      EXPECT_TRUE(model->pivraOnlyEnabled());

      model->setPivraOnlyEnabled(false);
      EXPECT_TRUE(loop.runUntil(
          [&] {
            const auto now = shownOutputs(client);
            if (now.size() != outputsBefore.size()) return false;
            for (const auto& [name, shown] : now) {
              const auto before = outputsBefore.find(name);
              if (before == outputsBefore.end() || !(before->second.area == shown.area) ||
                  before->second.gammaTop != shown.gammaTop)
                return false;
            }
            return true;
          },
          30))
          << "outputs back and lit once the mode is off";
    }
    model.reset();
    system.reset();
  }
  XCloseDisplay(client);
  std::filesystem::remove_all(folder);
}

// The darkening's requests on the loop: the displays' outputs and CRTCs are
// read once and kept until the server says they changed, so darkening costs a
// few requests per CRTC, and the once-a-second look at dark displays one read
// of each ramp. A display another client adds meanwhile is seen at once.
TEST(PivraOnlyDarknessLive, DarkeningReadsTheLayoutOnceAndFollowsItsChanges) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  const std::string display = xorg.name();
  test::showTwoOutputs(display);
  test::runXrandr(display, {"--addmode", "DUMMY2", "pivra1280"});
  Display* client = XOpenDisplay(display.c_str());
  ASSERT_TRUE(client);
  char pattern[] = "/tmp/pivra-darkness-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::filesystem::path folder = pattern;
  {
    X11DisplayUndo undo(folder / "display-undo.json");
    auto opened = X11Gamma::open(display, undo);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Gamma>>(opened));
    auto gamma = std::move(std::get<std::unique_ptr<X11Gamma>>(opened));
    OtherDisplaysDarkener darkener(OtherDisplaysDarkener::liveHardware(*gamma), nullptr, {});
    const auto online = darkener.hardware().onlineDisplays();
    ASSERT_EQ(online.size(), 2u);
    const std::set<std::uint32_t> two(online.begin(), online.end());

    const double darkening = test::writesIn([&] { EXPECT_TRUE(darkener.setDarkened(two)); });
    EXPECT_TRUE(everyOutputBlack(client));
    const double watching = test::writesIn([&] {
      EXPECT_FALSE(darkener.setDarkened(two));
      darkener.reassertDarkness();
    });
    std::printf("darkening two outputs: %.0f writes; a look at them: %.0f writes\n", darkening,
                watching);
    // Once: the layout (monitors, resources, two outputs) and the server's
    // name (its atom and property); per CRTC: its ramp, the undo note, the
    // black ramp and its confirmation. Each look reads each ramp once.
    EXPECT_LE(darkening, 4 + 2 + 2 * 4);
    EXPECT_LE(watching, 2 * 1);

    // Another client adds an output: the next update sees it and darkens it.
    test::runXrandr(display, {"--output", "DUMMY2", "--mode", "pivra1280", "--right-of", "DUMMY1"});
    const auto three = darkener.hardware().onlineDisplays();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_TRUE(darkener.setDarkened(std::set<std::uint32_t>(three.begin(), three.end())));
    EXPECT_EQ(shownOutputs(client).size(), 3u);
    EXPECT_TRUE(everyOutputBlack(client));

    // And one turned off is left out, the others staying dark.
    test::runXrandr(display, {"--output", "DUMMY2", "--off"});
    EXPECT_EQ(darkener.hardware().onlineDisplays().size(), 2u);
    EXPECT_TRUE(darkener.setDarkened(std::set<std::uint32_t>(three.begin(), three.end())));
    EXPECT_EQ(darkener.darkened(), two);
    EXPECT_TRUE(everyOutputBlack(client));
    EXPECT_TRUE(darkener.setDarkened({}));
    const auto lit = shownOutputs(client);
    for (const auto& [name, shown] : lit) EXPECT_EQ(shown.gammaTop, 65280u) << name;
  }
  XCloseDisplay(client);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
