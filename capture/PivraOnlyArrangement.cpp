#include "capture/PivraOnlyArrangement.h"

#include "platform/x11/X11Mirroring.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace kiv {

namespace {
constexpr std::size_t kMaxDisplays = 32;
constexpr double kFirstRestoreSeconds = 0.8;
constexpr double kSecondRestoreSeconds = 1.6;

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t display) {
  return std::find(list.begin(), list.end(), display) != list.end();
}
}  // namespace

PivraOnlyArrangement::Displays PivraOnlyArrangement::liveDisplays(X11Mirroring& backend) {
  Displays port;
  port.onlineDisplays = [&backend] { return backend.onlineDisplays(); };
  port.bounds = [&backend](std::uint32_t display) -> std::optional<DisplayBounds> {
    auto rect = backend.bounds(display);
    if (!rect) return std::nullopt;
    return DisplayBounds{double(rect->x), double(rect->y), double(rect->width),
                         double(rect->height)};
  };
  port.mirrorMaster = [&backend](std::uint32_t display) { return backend.mirrorMaster(display); };
  port.mainDisplay = [&backend] { return backend.mainDisplay(); };
  port.beginConfiguration = [&backend] { return backend.beginConfiguration(); };
  port.configureMirror = [&backend](std::uint32_t display, std::uint32_t master) {
    return backend.configureMirror(display, master);
  };
  port.configureOrigin = [&backend](std::uint32_t display, DisplayOrigin origin) {
    return backend.configureOrigin(display, origin.x, origin.y);
  };
  port.completeConfiguration = [&backend] { return backend.completeConfiguration(); };
  port.cancelConfiguration = [&backend] { backend.cancelConfiguration(); };
  return port;
}

PivraOnlyArrangement::PivraOnlyArrangement(MainLoop& loop, Displays displays, Windows windows)
    : loop_(loop), displays_(std::move(displays)), windows_(std::move(windows)) {}

std::vector<std::uint32_t> PivraOnlyArrangement::onlineDisplays() {
  auto list = displays_.onlineDisplays();
  if (list.size() > kMaxDisplays) list.resize(kMaxDisplays);
  return list;
}

std::optional<DisplayOrigin> PivraOnlyArrangement::originOf(std::uint32_t display) {
  auto bounds = displays_.bounds(display);
  if (!bounds) return std::nullopt;
  return DisplayOrigin{static_cast<std::int32_t>(std::lround(bounds->x)),
                       static_cast<std::int32_t>(std::lround(bounds->y))};
}

bool PivraOnlyArrangement::mirrorAll(const std::vector<std::uint32_t>& displays,
                                     std::uint32_t master) {
  if (!displays_.beginConfiguration()) return false;
  for (auto display : displays) {
    if (!displays_.configureMirror(display, master)) {
      displays_.cancelConfiguration();
      return false;
    }
  }
  return displays_.completeConfiguration();
}

bool PivraOnlyArrangement::activate(std::uint32_t virtualDisplay, bool saveWindows) {
  if (isActive_) return true;
  auto online = onlineDisplays();
  if (!contains(online, virtualDisplay)) return false;
  std::vector<std::uint32_t> others;
  for (auto display : online)
    if (display != virtualDisplay) others.push_back(display);
  if (others.empty()) return false;

  std::map<std::uint32_t, DisplayOrigin> origins;
  for (auto display : online)
    if (auto origin = originOf(display)) origins[display] = *origin;
  std::map<std::uint32_t, std::uint32_t> masters;
  for (auto display : others) masters[display] = displays_.mirrorMaster(display);
  std::vector<SavedWindow> windows;
  if (saveWindows) windows = collectWindows(others);
  std::uint32_t mainDisplay = displays_.mainDisplay();

  if (!mirrorAll(others, virtualDisplay)) return false;

  restoreTask_.cancel();
  mirrored_ = others;
  previousMasters_ = std::move(masters);
  previousOrigins_ = std::move(origins);
  savedWindows_ = std::move(windows);
  previousMainDisplay_ = mainDisplay;
  isActive_ = true;
  return true;
}

bool PivraOnlyArrangement::adoptNewDisplays(std::uint32_t virtualDisplay) {
  if (!isActive_) return false;
  auto online = onlineDisplays();
  if (!contains(online, virtualDisplay)) return false;
  std::vector<std::uint32_t> newcomers;
  for (auto display : online) {
    if (display != virtualDisplay && displays_.mirrorMaster(display) != virtualDisplay)
      newcomers.push_back(display);
  }
  if (newcomers.empty()) return false;
  std::map<std::uint32_t, DisplayOrigin> origins;
  for (auto display : newcomers)
    if (auto origin = originOf(display)) origins[display] = *origin;

  if (!mirrorAll(newcomers, virtualDisplay)) return false;

  for (auto display : newcomers) {
    // A display already recorded had only stopped mirroring: its records stand.
    if (contains(mirrored_, display)) continue;
    mirrored_.push_back(display);
    previousMasters_[display] = 0;
    auto origin = origins.find(display);
    if (origin != origins.end() && !previousOrigins_.count(display))
      previousOrigins_[display] = origin->second;
  }
  return true;
}

void PivraOnlyArrangement::deactivate() {
  if (!isActive_) return;
  isActive_ = false;
  auto list = onlineDisplays();
  std::set<std::uint32_t> online(list.begin(), list.end());

  if (displays_.beginConfiguration()) {
    bool ok = true;
    for (auto display : mirrored_) {
      if (!online.count(display)) continue;
      auto master = previousMasters_.count(display) ? previousMasters_[display] : 0u;
      std::uint32_t target = online.count(master) ? master : 0;
      if (!displays_.configureMirror(display, target)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      for (const auto& [display, origin] : previousOrigins_) {
        if (!online.count(display)) continue;
        if (!displays_.configureOrigin(display, origin)) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      displays_.completeConfiguration();
    } else {
      displays_.cancelConfiguration();
    }
  }

  auto windows = std::move(savedWindows_);
  mirrored_.clear();
  previousMasters_.clear();
  previousOrigins_.clear();
  savedWindows_.clear();
  restoreTask_.cancel();
  if (!windows.empty()) scheduleRestore(std::move(windows));
}

void PivraOnlyArrangement::scheduleRestore(std::vector<SavedWindow> windows) {
  auto shared = std::make_shared<const std::vector<SavedWindow>>(std::move(windows));
  // The handle belongs to this object, so the timers never outlive it.
  restoreTask_ = loop_.after(kFirstRestoreSeconds, [this, shared] {
    restoreWindows(*shared);
    restoreTask_ = loop_.after(kSecondRestoreSeconds, [this, shared] { restoreWindows(*shared); });
  });
}

std::vector<PivraOnlyArrangement::SavedWindow> PivraOnlyArrangement::collectWindows(
    const std::vector<std::uint32_t>& displays) {
  std::vector<SavedWindow> saved;
  if (!windows_.isTrusted || !windows_.isTrusted()) return saved;
  std::vector<DisplayBounds> bounds;
  for (auto display : displays) {
    if (auto b = displays_.bounds(display)) bounds.push_back(*b);
  }
  for (const auto& application : windows_.applications()) {
    if (!application.regular || application.terminated) continue;
    auto list = windows_.windows(application.id);
    if (!list) continue;
    std::size_t count = std::min(list->size(), maxWindowsPerApplication);
    for (std::size_t i = 0; i < count; ++i) {
      auto window = (*list)[i];
      if (!windows_.isStandard(window)) continue;
      if (windows_.isMinimized(window) || windows_.isFullScreen(window)) continue;
      auto frame = windows_.frame(window);
      if (!frame || !(frame->width > 0) || !(frame->height > 0)) continue;
      double cx = frame->x + frame->width / 2;
      double cy = frame->y + frame->height / 2;
      bool onDisplay = std::any_of(bounds.begin(), bounds.end(),
                                   [&](const DisplayBounds& b) { return b.contains(cx, cy); });
      if (!onDisplay) continue;
      saved.push_back({window, *frame});
      if (saved.size() >= maxSavedWindows) return saved;
    }
  }
  return saved;
}

void PivraOnlyArrangement::restoreWindows(const std::vector<SavedWindow>& windows) {
  for (const auto& saved : windows) {
    if (!std::isfinite(saved.frame.x) || !std::isfinite(saved.frame.y) ||
        !std::isfinite(saved.frame.width) || !std::isfinite(saved.frame.height))
      continue;
    windows_.setPosition(saved.window, saved.frame.x, saved.frame.y);
    windows_.setSize(saved.window, saved.frame.width, saved.frame.height);
    windows_.setPosition(saved.window, saved.frame.x, saved.frame.y);
  }
}

}  // namespace kiv
