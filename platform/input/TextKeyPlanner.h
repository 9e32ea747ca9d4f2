#pragma once

// Plans the keys that type a run of symbols exactly, whatever the Shift and Caps
// Lock state and whichever toolkit reads them: each symbol goes on a key of the
// layout that gives it in that state without pressing Shift (worked out from
// the key's own type, see `KeyboardMappingPort::locate`), or else on a borrowed
// spare that carries it on the level that state chooses. Shift is pressed only
// where no spare exists at all, since a Shift pressed by the program also
// changes what the user types on the computer's own keyboard meanwhile.
//
// Thread: the loop thread. The mapping port and pool must outlive the planner.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/input/KeyboardMappingPort.h"
#include "platform/input/SpareKeycodePool.h"

namespace kiv {

struct PlannedKey {
  std::uint8_t keycode = 0;
  bool pressShift = false;  // Shift must be pressed around this key
  bool borrowed = false;    // a spare of the pool
  bool operator==(const PlannedKey&) const = default;
};

class TextKeyPlanner {
 public:
  // The lower- and upper-case forms of a keysym (equal for a symbol without case).
  using CaseConversion = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t)>;

  TextKeyPlanner(const KeyboardMappingPort& mapping, SpareKeycodePool& pool,
                 CaseConversion convertCase);

  // Keys for the first symbols, in order: all of them, or fewer when the pool has
  // to wait for a spare (then `SpareKeycodePool::reusableAt` says until when) or
  // cannot bind one. Spares planned here count as used at `now`.
  std::vector<PlannedKey> plan(std::span<const std::uint32_t> keysyms, bool shiftDown,
                               bool capsLock, double now);
  // Whether any key can ever type the symbol.
  bool canType(std::uint32_t keysym) const;

 private:
  const KeyboardMappingPort& mapping_;
  SpareKeycodePool& pool_;
  CaseConversion convertCase_;
};

}  // namespace kiv
