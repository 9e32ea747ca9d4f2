#pragma once

// A display server in memory, standing in for the X11 backends of the virtual
// display, the arrangement, the darkener and the window backend, so that their
// logic (and the session's) can run without a server.
//
// It keeps displays in order with bounds, mirror masters, colour tables and
// backlights, applies a configuration only when it completes (all or
// nothing), can refuse any step on request, and logs every change it is asked
// for, so tests can check what was done and in what order.
//
// Thread: the test's thread. The ports it hands out refer to it: it must
// outlive them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/OtherDisplaysDarkener.h"
#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"

namespace kiv {

class SimulatedDisplayServer {
 public:
  struct Display {
    std::uint32_t id = 0;
    DisplayBounds bounds;
    std::uint32_t master = 0;
    std::optional<std::string> uuid = std::nullopt;
    std::optional<float> brightness = std::nullopt;  // none: no backlight
    bool black = false;
    bool tableReadable = true;
    bool refusesBlack = false;  // its colour table cannot be set
  };

  struct Window {
    std::uint64_t id = 0;
    DisplayBounds frame;
    bool standard = true;
    bool minimized = false;
    bool fullScreen = false;
    bool frameReadable = true;
    bool maximized = false;
  };

  struct Application {
    std::uint64_t id = 0;
    bool regular = true;
    bool terminated = false;
    bool windowsReadable = true;
    std::vector<Window> windows = {};
  };

  // Online displays, in the server's order.
  std::vector<Display> displays;
  std::uint32_t mainDisplay = 0;
  std::vector<Application> applications;
  bool windowControlAllowed = true;

  // Refusals.
  bool refuseBegin = false;
  // The n-th configuration step (1-based, counted from each begin) is refused.
  int refuseStep = 0;
  bool refuseComplete = false;
  bool virtualSupported = true;
  bool refuseVirtual = false;
  bool refuseResize = false;

  // Every change asked for, in order: "begin", "mirror 2 9", "origin 2 0 0",
  // "complete", "cancel", "restoreColors", "black 2", "brightness 2 0.5",
  // "create 1280x800", "resize 960x600", "remove", "position 7 10 20", "size 7 100 50",
  // "maximize 7".
  std::vector<std::string> log;
  // How many window attribute reads were made (for the collection limits).
  int windowReads = 0;

  Display* find(std::uint32_t id);
  Window* findWindow(std::uint64_t id);
  // Adds a display at the end of the list, as a newly attached one.
  void attach(Display display) { displays.push_back(std::move(display)); }
  void detach(std::uint32_t id);
  // The virtual display ended by something else: its removal notice fires.
  void removeVirtualExternally();

  static constexpr std::uint32_t virtualDisplayID = 900;

  PivraDisplay::Monitors monitors();
  PivraOnlyArrangement::Displays displayConfiguration();
  PivraOnlyArrangement::Windows windows();
  OtherDisplaysDarkener::Hardware hardware();

 private:
  struct Step {
    enum class Kind { mirror, origin } kind;
    std::uint32_t display;
    std::uint32_t master;
    DisplayOrigin origin;
  };
  std::optional<std::vector<Step>> pending_;
  int stepCount_ = 0;
  std::function<void()> onVirtualRemoved_;
};

}  // namespace kiv
