/*
 * Works out where the front window should go and asks the window port to put it there. `arrange`
 * runs all its checks first, combining the display's visible frame with the window's current
 * frame, and passes both to `targetFrame`, which is pure arithmetic. Port functions may be unset:
 * a missing check counts as a refusal, while a missing visible-frame function falls back to the
 * whole display.
 */
#include "capture/WindowArranger.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kiv::WindowArranger {

// The views refer to string literals, so they stay valid for the life of the program. The empty
// result is reached only by a value outside the enumeration.
std::string_view description(Failure failure) {
  switch (failure) {
    case Failure::permission:
      return "Allow Accessibility for Pivra Companion to arrange windows.";
    case Failure::noWindow:
      return "There\u2019s no window in front to arrange. Click one first.";
    case Failure::cannotMove:
      return "That window can\u2019t be moved or resized.";
    case Failure::noDisplay:
      return "The display you\u2019re viewing isn\u2019t available.";
  }
  return {};
}

FailureError::FailureError(Failure failure)
    : std::runtime_error(std::string(description(failure))), failure(failure) {}

std::optional<GlobalRect> windowFrame(const FrontWindowPort& port, WindowID window) {
  if (!port.windowFrame) return std::nullopt;
  std::optional<GlobalRect> frame = port.windowFrame(window);
  // One NaN or infinite coordinate would spread through the centring arithmetic, so such a frame
  // counts as unreadable. Zero or negative sizes are let through.
  if (!frame || !std::isfinite(frame->x) || !std::isfinite(frame->y) ||
      !std::isfinite(frame->width) || !std::isfinite(frame->height)) {
    return std::nullopt;
  }
  return frame;
}

std::optional<GlobalRect> visibleFrameTopLeft(const FrontWindowPort& port,
                                              std::span<const DisplayFrame> displays,
                                              std::uint32_t displayID) {
  auto found = std::find_if(displays.begin(), displays.end(), [displayID](const DisplayFrame& d) {
    return d.displayID == displayID;
  });
  if (found == displays.end() || found->frame.isEmpty()) return std::nullopt;
  // Without the port function the full display frame serves. A function that returns an empty area
  // instead makes the display count as unavailable.
  if (!port.visibleFrame) return found->frame;
  GlobalRect visible = port.visibleFrame(found->frame, displays);
  if (visible.isEmpty()) return std::nullopt;
  return visible;
}

GlobalRect targetFrame(Layout layout, const GlobalRect& window, const GlobalRect& visible) {
  // Rounded down so both halves are whole points wide: a visible width of 1441 gives 720, and with
  // the left edge at 0 the right half starts at 721, leaving one point between them.
  const double half = std::floor(visible.width * 0.5);
  switch (layout) {
    case Layout::left:
      return {visible.x, visible.y, half, visible.height};
    case Layout::right:
      return {visible.maxX() - half, visible.y, half, visible.height};
    case Layout::fill:
      return visible;
    case Layout::center: {
      // The cap keeps an oversized window's origin on the display: 1600 wide in 1440 from x 0
      // gives x 0, where the real width would give -80. For a window 600 high in a visible area
      // from y 25, 875 high, y is 25 + 437.5 - 300 = 162.5, rounded to 163.
      const double width = std::min(window.width, visible.width);
      const double height = std::min(window.height, visible.height);
      return {std::round(visible.x + visible.width / 2 - width / 2),
              std::round(visible.y + visible.height / 2 - height / 2), width, height};
    }
  }
  return visible;
}

void arrange(const FrontWindowPort& port, std::span<const DisplayFrame> displays, Layout layout,
             std::uint32_t displayID) {
  if (!port.isTrusted || !port.isTrusted()) throw FailureError(Failure::permission);
  const std::optional<GlobalRect> visible = visibleFrameTopLeft(port, displays, displayID);
  if (!visible) throw FailureError(Failure::noDisplay);

  const std::optional<WindowID> window = port.frontWindow ? port.frontWindow() : std::nullopt;
  if (!window) throw FailureError(Failure::noWindow);
  // Without a state function the default-constructed state decides the checks on minimised and
  // full-screen windows.
  const FrontWindowState state = port.windowState ? port.windowState(*window) : FrontWindowState{};
  // A minimised window is not in front, whatever the window manager says.
  if (state.minimized) throw FailureError(Failure::noWindow);
  const std::optional<GlobalRect> frame = windowFrame(port, *window);
  if (!frame) throw FailureError(Failure::noWindow);

  if (state.fullScreen) throw FailureError(Failure::cannotMove);
  if (!port.canMove || !port.canMove(*window)) throw FailureError(Failure::cannotMove);
  // Centring sends only a new origin, so a window of fixed size can still be centred. The capped
  // size from `targetFrame` is not applied then, and an oversized window keeps its size and runs
  // past the far edges.
  const bool setSize = layout != Layout::center;
  if (setSize && (!port.canResize || !port.canResize(*window))) {
    throw FailureError(Failure::cannotMove);
  }
  if (port.applyFrame) port.applyFrame(*window, targetFrame(layout, *frame, *visible), setSize);
}

}  // namespace kiv::WindowArranger
