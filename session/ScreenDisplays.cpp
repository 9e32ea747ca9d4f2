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

std::vector<MacDisplay> macDisplays(const std::vector<ScreenDisplay>& screens) {
  std::vector<MacDisplay> result;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const ScreenDisplay& screen = screens[i];
    const bool mirrors = std::any_of(
        screens.begin(), screens.begin() + static_cast<long>(i), [&](const ScreenDisplay& earlier) {
          return earlier.x == screen.x && earlier.y == screen.y && earlier.width == screen.width &&
                 earlier.height == screen.height;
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
