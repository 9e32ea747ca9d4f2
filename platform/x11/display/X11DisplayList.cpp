/*
 * Reads the monitors, CRTCs and modes of an X server through RandR and hands them out as plain
 * values. Opening connects and checks the RandR version before an object exists, so the instance
 * queries rely on that check; the static listing does no version check of its own. Nothing is
 * cached: each query asks the server again and finds its monitor by name atom. A lost connection
 * yields an error sentence from the listing, but just an absent or false result from the other
 * queries.
 */
#include "platform/x11/display/X11DisplayList.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kiv {

namespace {

// XRRGetMonitors returns the whole array as one allocation, so the pointer to its first element
// owns all entries and one call frees them.
struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const {
    if (monitors) XRRFreeMonitors(monitors);
  }
};

// The CRTC and mode arrays belong to this block, so references into them hold only while it lives.
struct ResourcesDeleter {
  void operator()(XRRScreenResources* resources) const {
    if (resources) XRRFreeScreenResources(resources);
  }
};
struct OutputDeleter {
  void operator()(XRROutputInfo* info) const {
    if (info) XRRFreeOutputInfo(info);
  }
};
struct CrtcDeleter {
  void operator()(XRRCrtcInfo* info) const {
    if (info) XRRFreeCrtcInfo(info);
  }
};

// Copies the name before XFree releases Xlib's buffer. A failed lookup gives an empty string, so
// the monitor is still listed, without a name.
std::string atomName(Display* display, Atom atom) {
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string text(name);
  XFree(name);
  return text;
}

}  // namespace

std::optional<std::string> X11DisplayList::checkRandr(X11Connection& connection) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  Display* display = connection.display();
  // The extension must be present before its version can be asked for. Version 1.4 is refused; 1.5
  // and 2.0 pass.
  if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return std::string(kX11NoRandrText);
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<X11DisplayList>, std::string> X11DisplayList::open(
    const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) return description(*error);
  auto connection = std::get<std::unique_ptr<X11Connection>>(std::move(opened));
  if (auto problem = checkRandr(*connection)) return *problem;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<X11DisplayList>(new X11DisplayList(std::move(connection)));
}

ScreenDisplayList X11DisplayList::list() {
  return listOn(*connection_);
}

// Absent also when the connection is lost, since the list is then empty; the error sentence is not
// passed on.
std::optional<ScreenDisplay> X11DisplayList::find(std::uint32_t id) {
  auto listed = list();
  for (auto& display : listed.displays) {
    if (display.id == id) return display;
  }
  return std::nullopt;
}

ScreenDisplayList X11DisplayList::listOn(X11Connection& connection) {
  if (connection.lost()) return {{}, std::string(kX11ServerLostText)};
  Display* display = connection.display();
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  // Checked again because a connection lost during the request would otherwise look like a desktop
  // without monitors.
  if (connection.lost()) return {{}, std::string(kX11ServerLostText)};
  ScreenDisplayList result;
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& monitor = monitors.get()[i];
    if (monitor.width <= 0 || monitor.height <= 0 || monitor.name == 0) continue;
    ScreenDisplay entry;
    entry.id = static_cast<std::uint32_t>(monitor.name);
    entry.name = atomName(display, monitor.name);
    entry.x = monitor.x;
    entry.y = monitor.y;
    entry.width = monitor.width;
    entry.height = monitor.height;
    entry.pointPixelScale = 1;
    entry.isMain = monitor.primary != 0;
    result.displays.push_back(std::move(entry));
  }
  // Runs after the filter above: if the primary monitor was skipped for an empty size, the first
  // kept entry becomes the main one.
  bool hasMain = false;
  for (const auto& entry : result.displays) hasMain = hasMain || entry.isMain;
  if (!hasMain && !result.displays.empty()) result.displays.front().isMain = true;
  return result;
}

namespace {

// The monitor whose name atom is `id` in a list from XRRGetMonitors; null when none.
const XRRMonitorInfo* findMonitor(const XRRMonitorInfo* monitors, int count, std::uint32_t id) {
  for (int i = 0; monitors && i < count; ++i) {
    if (static_cast<std::uint32_t>(monitors[i].name) == id) return &monitors[i];
  }
  return nullptr;
}

}  // namespace

// Follows monitor, output, CRTC and mode id to the mode table. The size is the mode's own, before
// rotation: a 1920 × 1080 mode turned a quarter shows a 1080 × 1920 monitor, yet gives 1920 ×
// 1080.
std::optional<std::pair<std::int64_t, std::int64_t>> X11DisplayList::modeSize(std::uint32_t id) {
  X11Connection& connection = *connection_;
  if (connection.lost()) return std::nullopt;
  Display* display = connection.display();
  const Window root = DefaultRootWindow(display);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(
      XRRGetMonitors(display, root, True, &count));
  const XRRMonitorInfo* monitor = findMonitor(monitors.get(), count, id);
  if (!monitor || monitor->noutput <= 0) return std::nullopt;
  // The "Current" variant returns the configuration the server already holds, without the slow
  // probing of outputs for changes.
  std::unique_ptr<XRRScreenResources, ResourcesDeleter> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return std::nullopt;
  for (int o = 0; o < monitor->noutput; ++o) {
    std::unique_ptr<XRROutputInfo, OutputDeleter> output(
        XRRGetOutputInfo(display, resources.get(), monitor->outputs[o]));
    if (!output || output->crtc == 0) continue;
    std::unique_ptr<XRRCrtcInfo, CrtcDeleter> crtc(
        XRRGetCrtcInfo(display, resources.get(), output->crtc));
    if (!crtc || crtc->mode == 0) continue;
    // The CRTC carries just the mode's id. If the table lacks it, the search goes on with the next
    // output.
    for (int m = 0; m < resources->nmode; ++m) {
      const XRRModeInfo& mode = resources->modes[m];
      if (mode.id == crtc->mode)
        return std::pair<std::int64_t, std::int64_t>(mode.width, mode.height);
    }
  }
  return std::nullopt;
}

bool X11DisplayList::isShown(std::uint32_t id) {
  X11Connection& connection = *connection_;
  if (connection.lost()) return false;
  Display* display = connection.display();
  const Window root = DefaultRootWindow(display);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(
      XRRGetMonitors(display, root, True, &count));
  const XRRMonitorInfo* monitor = findMonitor(monitors.get(), count, id);
  if (!monitor) return false;
  std::unique_ptr<XRRScreenResources, ResourcesDeleter> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return false;
  // Goes through the screen's CRTCs, not the monitor's outputs, so a monitor without outputs can
  // pass. For a 1920 × 1080 monitor at 0,0, a 2560 × 1440 CRTC at 0,0 is enough, but two 960-wide
  // CRTCs side by side are not: neither covers it alone.
  for (int c = 0; c < resources->ncrtc; ++c) {
    std::unique_ptr<XRRCrtcInfo, CrtcDeleter> crtc(
        XRRGetCrtcInfo(display, resources.get(), resources->crtcs[c]));
    if (!crtc || crtc->mode == 0) continue;
    // The CRTC's size is what it scans on the screen, its transform included.
    if (crtc->x <= monitor->x && crtc->y <= monitor->y &&
        crtc->x + int(crtc->width) >= monitor->x + monitor->width &&
        crtc->y + int(crtc->height) >= monitor->y + monitor->height)
      return true;
  }
  return false;
}

}  // namespace kiv
