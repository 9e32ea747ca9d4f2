#pragma once

// The desktop of the Pivra-only mode's live tests: an Xorg with the dummy
// driver showing two outputs side by side (DUMMY0 at 1920 × 1080 on the left,
// DUMMY1 at 1280 × 800 right of it), and, for the tests of windows, openbox
// managing it, a client connection, the window port on its own connection,
// and a scratch XDG_CONFIG_HOME with DISPLAY naming the server (so the
// program's parts in the test open it and keep their undo record there).
// Include after GoogleTest (Xlib's macros clash with it).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/window/DesktopWindowsPort.h"
#include "platform/x11/windows/X11FrontWindow.h"
#include "tests/support/Openbox.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ScopedEnvironment.h"

namespace kiv::test {

// A 1280 × 800 mode; the dummy driver's outputs past the first have no mode
// of their own until given one (`--addmode <output> pivra1280`).
inline void addPivra1280Mode(const std::string& display) {
  runXrandr(display, {"--newmode", "pivra1280", "83.50", "1280", "1352", "1480", "1680", "800",
                      "803", "809", "831", "-hsync", "+vsync"});
}

// DUMMY0 at 1920 × 1080 at the origin and DUMMY1 at 1280 × 800 right of it.
inline void showTwoOutputs(const std::string& display) {
  runXrandr(display, {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"});
  addPivra1280Mode(display);
  runXrandr(display, {"--addmode", "DUMMY1", "pivra1280"});
  runXrandr(display, {"--output", "DUMMY1", "--mode", "pivra1280", "--pos", "1920x0"});
}

// The two outputs with openbox, a client, the window port and a scratch
// configuration folder (named after `folderPrefix`); skipped without Xorg.
class TwoOutputDesktop : public ::testing::Test {
 protected:
  explicit TwoOutputDesktop(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

  void SetUp() override {
    START_XORG_OR_SKIP(xorg);
    showTwoOutputs(xorg.name());
    client = XOpenDisplay(xorg.name().c_str());
    ASSERT_TRUE(client);
    openbox = std::make_unique<Openbox>(xorg.name());
    ASSERT_TRUE(openbox->waitUntilManaging(client)) << "openbox did not start (package openbox)";
    auto opened = X11FrontWindow::openWindows(xorg.name());
    ASSERT_TRUE(std::holds_alternative<DesktopWindowsPort>(opened));
    port = std::get<DesktopWindowsPort>(opened);
    std::string pattern = "/tmp/" + folderPrefix_ + "-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    folder = pattern;
    environment.set("XDG_CONFIG_HOME", folder.c_str());
    environment.set("DISPLAY", xorg.name());
  }
  void TearDown() override {
    openbox.reset();
    if (client) XCloseDisplay(client);
    client = nullptr;
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  PrivateXorg xorg{PIVRA_XORG_DUMMY_CONF};
  Display* client = nullptr;
  std::unique_ptr<Openbox> openbox;
  DesktopWindowsPort port;
  std::filesystem::path folder;
  ScopedEnvironment environment;

 private:
  std::string folderPrefix_;
};

}  // namespace kiv::test
