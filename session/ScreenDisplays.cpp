#include "session/ScreenDisplays.h"

#include <algorithm>
#include <cmath>

namespace kiv {

namespace {

// Truncated toward zero; absent when not finite or beyond any display.
std::optional<std::int64_t> truncatedSize(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 1e9) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

std::vector<ListedDisplay> listedDisplaysOf(const std::vector<ScreenDisplay>& screens) {
  std::vector<ListedDisplay> result;
  const auto sameRect = [](const ScreenDisplay& a, const ScreenDisplay& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  const auto isPivra = [](const ScreenDisplay& d) { return d.name == kPivraDisplayName; };
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const ScreenDisplay& screen = screens[i];
    // Outputs that show the Pivra Display's area are its mirrors, wherever
    // the server lists them; among other repeats the first one stays.
    const bool mirrors =
        !isPivra(screen) &&
        std::any_of(screens.begin(), screens.end(), [&](const ScreenDisplay& other) {
          if (&other == &screen || !sameRect(other, screen)) return false;
          return isPivra(other) || &other < &screen;
        });
    if (mirrors || !std::isfinite(screen.x) || !std::isfinite(screen.y)) continue;
    const auto width = truncatedSize(screen.width);
    const auto height = truncatedSize(screen.height);
    if (!width || !height) continue;
    result.push_back({screen.id, screen.name, *width, *height});
  }
  return result;
}

std::uint32_t mainDisplayID(const std::vector<ScreenDisplay>& screens) {
  for (const auto& screen : screens) {
    if (screen.isMain) return screen.id;
  }
  return screens.empty() ? 0 : screens.front().id;
}

}  // namespace kiv
