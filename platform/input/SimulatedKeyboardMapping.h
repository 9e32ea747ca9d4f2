#pragma once

// A keyboard mapping in memory that enforces the mapping contract. It holds a
// layout (symbol to key) and a set of spare keycodes; a test reports each key
// event that went out with `pressed`, as a client would later read it. The
// simulation records a violation when a spare is rebound or restored within the
// holdoff of its last press, when a keycode that is no spare is bound, and
// `unrestored()` lists spares still bound (a teardown that forgot one).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/input/KeyboardMappingPort.h"

namespace kiv {

class SimulatedKeyboardMapping {
 public:
  struct State {
    std::map<std::uint32_t, KeyPlace> layout;
    // Keys of the layout of the alphabetic type: Caps Lock inverts Shift on
    // them (on the others it changes nothing). Bound spares are alphabetic.
    std::set<std::uint8_t> alphabetic;
    std::vector<std::uint8_t> spares;
    std::map<std::uint8_t, std::pair<std::uint32_t, std::uint32_t>> bound;
    std::map<std::uint8_t, double> lastPress;
    double now = 0;
    double holdoff = 0;
    bool refuseBinds = false;
    int binds = 0;
    std::vector<std::string> violations;
  };

  SimulatedKeyboardMapping(double holdoff, std::vector<std::uint8_t> spares);
  KeyboardMappingPort port() const;
  State& state() { return *state_; }

  // A key event on `keycode` went out now; returns the symbol a client reading it
  // now sees at that level (0 when the key carries nothing).
  std::uint32_t pressed(std::uint8_t keycode, int level);
  std::vector<std::uint8_t> unrestored() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
