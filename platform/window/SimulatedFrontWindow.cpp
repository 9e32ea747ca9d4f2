/*
 * Fills a FrontWindowPort with functions over an in-memory state. Each function holds a share of
 * that state, so changes made through state() show in ports already handed out, and what a port
 * applies can be read back there.
 */
#include "platform/window/SimulatedFrontWindow.h"

namespace kiv {

SimulatedFrontWindow::SimulatedFrontWindow() : state_(std::make_shared<State>()) {}

FrontWindowPort SimulatedFrontWindow::port() const {
  FrontWindowPort port;
  port.isTrusted = [state = state_] { return state->trusted; };
  port.visibleFrame = [state = state_](const GlobalRect& display, std::span<const DisplayFrame>) {
    // The inset moves the top down and shortens the height by as much: y 0, height 1080 and inset
    // 30 give y 30, height 1050.
    GlobalRect visible = display;
    visible.y += state->topInset;
    visible.height -= state->topInset;
    return visible;
  };
  port.frontWindow = [state = state_]() -> std::optional<WindowID> {
    ++state->frontWindowQueries;
    return state->active;
  };
  port.windowFrame = [state = state_](WindowID id) -> std::optional<GlobalRect> {
    auto it = state->windows.find(id);
    if (it == state->windows.end()) return std::nullopt;
    return it->second.frame;
  };
  port.windowState = [state = state_](WindowID id) {
    auto it = state->windows.find(id);
    // An unknown window reads as one in no special state.
    return it == state->windows.end() ? FrontWindowState{} : it->second.state;
  };
  port.canMove = [state = state_](WindowID id) {
    auto it = state->windows.find(id);
    return it != state->windows.end() && it->second.movable;
  };
  port.canResize = [state = state_](WindowID id) {
    auto it = state->windows.find(id);
    return it != state->windows.end() && it->second.resizable;
  };
  port.applyFrame = [state = state_](WindowID id, const GlobalRect& frame, bool setSize) {
    // Recorded before the lookup, so requests for unknown windows are listed too.
    state->applied.push_back({id, frame, setSize});
    auto it = state->windows.find(id);
    if (it == state->windows.end()) return;
    // A mere move also ends the maximised state; full screen and minimised stay as they were.
    it->second.state.maximized = false;
    it->second.frame.x = frame.x;
    it->second.frame.y = frame.y;
    if (setSize) {
      it->second.frame.width = frame.width;
      it->second.frame.height = frame.height;
    }
  };
  return port;
}

}  // namespace kiv
