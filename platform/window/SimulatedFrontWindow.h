#pragma once

// An in-memory window manager for tests: windows with frames, states and
// permissions, one active window, a visible frame per display frame, and a
// record of every frame applied (applied frames take effect at once).

#include <map>
#include <memory>
#include <vector>

#include "platform/window/FrontWindowPort.h"

namespace kiv {

class SimulatedFrontWindow {
 public:
  struct Window {
    GlobalRect frame;
    FrontWindowState state;
    bool movable = true;
    bool resizable = true;
  };
  struct Applied {
    WindowID window = 0;
    GlobalRect frame;
    bool setSize = false;
    bool operator==(const Applied&) const = default;
  };
  struct State {
    bool trusted = true;
    std::map<WindowID, Window> windows;
    std::optional<WindowID> active;
    // Insets of the visible frame from each display frame (a panel on top).
    double topInset = 0;
    std::vector<Applied> applied;
    int frontWindowQueries = 0;
  };

  SimulatedFrontWindow();

  // The port; it shares this simulation's state and may outlive it.
  FrontWindowPort port() const;
  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
