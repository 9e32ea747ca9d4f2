/*
 * Hands out tables of closures that all read and change the same in-memory lists, so a change made
 * through one port shows at once through the others. Display mirroring and origins go through a
 * transaction: begin opens it, steps are queued, and completion applies them in order or drops
 * them all. Window moves, brightness and black screens take effect immediately. Lookups yield
 * pointers into the vectors, so each closure looks its target up afresh by id. Most requests are
 * logged before their outcome is known, so refused ones appear too; refused creations and resizes,
 * and brightness changes without a backlight, leave no entry.
 */
#include "capture/SimulatedDisplayServer.h"

#include <algorithm>
#include <sstream>

namespace kiv {

namespace {
// Default stream formatting keeps log entries short: 10.0 becomes "10" and 0.5 stays "0.5", where
// std::to_string would write "10.000000".
std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
}  // namespace

// Returns the first match, or null for an unknown id. The pointer goes into `displays`, so
// attaching or detaching a display can invalidate it.
SimulatedDisplayServer::Display* SimulatedDisplayServer::find(std::uint32_t id) {
  for (auto& display : displays)
    if (display.id == id) return &display;
  return nullptr;
}

SimulatedDisplayServer::Window* SimulatedDisplayServer::findWindow(std::uint64_t id) {
  for (auto& application : applications)
    for (auto& window : application.windows)
      if (window.id == id) return &window;
  return nullptr;
}

// An unknown id changes nothing. Displays that mirrored the detached one keep its id as their
// master, and `mainDisplay` is left as it was.
void SimulatedDisplayServer::detach(std::uint32_t id) {
  displays.erase(std::remove_if(displays.begin(), displays.end(),
                                [id](const Display& d) { return d.id == id; }),
                 displays.end());
}

void SimulatedDisplayServer::removeVirtualExternally() {
  detach(virtualDisplayID);
  // The notice is copied out and the member cleared before the call, so it fires once, and a
  // notice that creates a new virtual display can register its own without losing it. The display
  // is already off the list by then.
  if (auto notice = onVirtualRemoved_) {
    onVirtualRemoved_ = nullptr;
    notice();
  }
}

PivraDisplay::Monitors SimulatedDisplayServer::monitors() {
  PivraDisplay::Monitors port;
  port.isSupported = [this] { return virtualSupported; };
  port.create = [this](int w, int h,
                       std::function<void()> onRemoved) -> std::optional<std::uint32_t> {
    if (refuseVirtual) return std::nullopt;
    log.push_back("create " + std::to_string(w) + "x" + std::to_string(h));
    // The new display goes against the rightmost edge: with displays spanning 0 to 1440 and 1440
    // to 3360 it starts at x 3360. Starting from 0 keeps it at 0 or beyond even when the others
    // all lie at negative coordinates.
    double right = 0;
    for (const auto& d : displays) right = std::max(right, d.bounds.x + d.bounds.width);
    attach({virtualDisplayID, {right, 0, double(w), double(h)}, 0, "VIRTUAL", std::nullopt});
    onVirtualRemoved_ = std::move(onRemoved);
    return virtualDisplayID;
  };
  port.resize = [this](std::uint32_t id, int w, int h) {
    auto* display = find(id);
    if (!display || refuseResize) return false;
    log.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    // Only the size changes; the origin stays, and displays further right are not shifted.
    display->bounds.width = w;
    display->bounds.height = h;
    return true;
  };
  port.remove = [this](std::uint32_t id) {
    log.push_back("remove");
    // A removal the owner asked for must not look like an external one, so the notice is dropped
    // before the display goes.
    onVirtualRemoved_ = nullptr;
    detach(id);
  };
  return port;
}

PivraOnlyArrangement::Displays SimulatedDisplayServer::displayConfiguration() {
  PivraOnlyArrangement::Displays port;
  port.onlineDisplays = [this] {
    std::vector<std::uint32_t> ids;
    for (const auto& d : displays) ids.push_back(d.id);
    return ids;
  };
  port.bounds = [this](std::uint32_t id) -> std::optional<DisplayBounds> {
    if (auto* d = find(id)) return d->bounds;
    return std::nullopt;
  };
  port.mirrorMaster = [this](std::uint32_t id) {
    auto* d = find(id);
    // 0 stands for "mirrors nothing" and is also the answer for an unknown display.
    return d ? d->master : 0u;
  };
  port.mainDisplay = [this] { return mainDisplay; };
  port.beginConfiguration = [this] {
    log.push_back("begin");
    // Configurations do not nest: a second begin fails and leaves the open one, with its queued
    // steps, untouched.
    if (refuseBegin || pending_) return false;
    pending_.emplace();
    stepCount_ = 0;
    return true;
  };
  // Shared by both configure calls, which copy it because this local is gone once the port is
  // returned. The count includes the refused step: with `refuseStep` 2 the first step is queued,
  // the second refused and a third queued again. A `refuseStep` of 0 never matches, as counting
  // starts at 1. A refusal leaves the configuration open until it is completed or cancelled.
  auto step = [this](Step s) {
    if (!pending_) return false;
    if (++stepCount_ == refuseStep) return false;
    pending_->push_back(s);
    return true;
  };
  port.configureMirror = [this, step](std::uint32_t id, std::uint32_t master) {
    log.push_back("mirror " + std::to_string(id) + " " + std::to_string(master));
    return step({Step::Kind::mirror, id, master, {}});
  };
  port.configureOrigin = [this, step](std::uint32_t id, DisplayOrigin origin) {
    log.push_back("origin " + std::to_string(id) + " " + std::to_string(origin.x) + " " +
                  std::to_string(origin.y));
    return step({Step::Kind::origin, id, 0, origin});
  };
  port.completeConfiguration = [this] {
    log.push_back("complete");
    if (!pending_) return false;
    // The steps are taken out and the configuration closed before the refusal is checked, so a
    // refused completion applies nothing and still allows a new begin.
    auto steps = std::move(*pending_);
    pending_.reset();
    if (refuseComplete) return false;
    // Steps act in queue order, and a mirror copies its master's origin as it stands at that
    // moment. If display 9 is at 1440,0, "mirror 2 9" puts 2 there, and a later "origin 9 0 0"
    // moves 9 alone. A display that has gone since its step was queued is skipped without failing
    // the rest.
    for (const auto& s : steps) {
      auto* d = find(s.display);
      if (!d) continue;
      if (s.kind == Step::Kind::mirror) {
        d->master = s.master;
        if (auto* master = find(s.master)) {
          d->bounds.x = master->bounds.x;
          d->bounds.y = master->bounds.y;
        }
      } else {
        d->bounds.x = s.origin.x;
        d->bounds.y = s.origin.y;
      }
    }
    return true;
  };
  port.cancelConfiguration = [this] {
    log.push_back("cancel");
    pending_.reset();
  };
  return port;
}

PivraOnlyArrangement::Windows SimulatedDisplayServer::windows() {
  PivraOnlyArrangement::Windows port;
  port.isTrusted = [this] { return windowControlAllowed; };
  port.applications = [this] {
    std::vector<PivraOnlyArrangement::Application> list;
    for (const auto& a : applications) list.push_back({a.id, a.regular, a.terminated});
    return list;
  };
  // An absent result means the application is unknown or its windows cannot be read; a readable
  // application without windows gives an empty list.
  port.windows = [this](std::uint64_t id) -> std::optional<std::vector<std::uint64_t>> {
    for (const auto& a : applications) {
      if (a.id != id) continue;
      if (!a.windowsReadable) return std::nullopt;
      std::vector<std::uint64_t> list;
      for (const auto& w : a.windows) list.push_back(w.id);
      return list;
    }
    return std::nullopt;
  };
  port.isStandard = [this](std::uint64_t id) {
    // Counted before the lookup, so unknown windows count too. This is the one query that raises
    // the counter.
    ++windowReads;
    auto* w = findWindow(id);
    return w && w->standard;
  };
  port.isMinimized = [this](std::uint64_t id) {
    auto* w = findWindow(id);
    return w && w->minimized;
  };
  port.isFullScreen = [this](std::uint64_t id) {
    auto* w = findWindow(id);
    return w && w->fullScreen;
  };
  port.frame = [this](std::uint64_t id) -> std::optional<DisplayBounds> {
    auto* w = findWindow(id);
    if (!w || !w->frameReadable) return std::nullopt;
    return w->frame;
  };
  port.setPosition = [this](std::uint64_t id, double x, double y) {
    log.push_back("position " + std::to_string(id) + " " + number(x) + " " + number(y));
    if (auto* w = findWindow(id)) {
      w->frame.x = x;
      w->frame.y = y;
    }
  };
  port.setSize = [this](std::uint64_t id, double width, double height) {
    log.push_back("size " + std::to_string(id) + " " + number(width) + " " + number(height));
    if (auto* w = findWindow(id)) {
      w->frame.width = width;
      w->frame.height = height;
    }
  };
  port.isMaximized = [this](std::uint64_t id) {
    auto* w = findWindow(id);
    return w && w->maximized;
  };
  port.maximize = [this](std::uint64_t id) {
    log.push_back("maximize " + std::to_string(id));
    // Sets the flag alone; the frame keeps its old values, and later position or size changes do
    // not clear the flag.
    if (auto* w = findWindow(id)) w->maximized = true;
  };
  return port;
}

OtherDisplaysDarkener::Hardware SimulatedDisplayServer::hardware() {
  OtherDisplaysDarkener::Hardware port;
  // Taken from a temporary port, which is fine because the closure captures the server and not the
  // port.
  port.onlineDisplays = displayConfiguration().onlineDisplays;
  port.uuid = [this](std::uint32_t id) -> std::optional<std::string> {
    auto* d = find(id);
    return d ? d->uuid : std::nullopt;
  };
  port.brightness = [this](std::uint32_t id) -> std::optional<float> {
    auto* d = find(id);
    return d ? d->brightness : std::nullopt;
  };
  port.setBrightness = [this](std::uint32_t id, float value) {
    auto* d = find(id);
    if (!d || !d->brightness) return;
    // Clamped before logging, so a request for 1.5 is logged and stored as 1.
    value = std::clamp(value, 0.0f, 1.0f);
    log.push_back("brightness " + std::to_string(id) + " " + number(value));
    d->brightness = value;
  };
  port.isBlack = [this](std::uint32_t id) {
    auto* d = find(id);
    // An unknown display, or one whose colour table cannot be read, reports black.
    return !d || !d->tableReadable || d->black;
  };
  port.showBlack = [this](std::uint32_t id) {
    log.push_back("black " + std::to_string(id));
    auto* d = find(id);
    if (!d || d->refusesBlack) return false;
    d->black = true;
    return true;
  };
  port.restoreColors = [this] {
    log.push_back("restoreColors");
    // Acts on every display at once; there is no restoring of a single one.
    for (auto& d : displays) d.black = false;
  };
  return port;
}

}  // namespace kiv
