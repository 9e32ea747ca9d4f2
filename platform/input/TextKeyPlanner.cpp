#include "platform/input/TextKeyPlanner.h"

namespace kiv {

TextKeyPlanner::TextKeyPlanner(const KeyboardMappingPort& mapping, SpareKeycodePool& pool,
                               CaseConversion convertCase)
    : mapping_(mapping), pool_(pool), convertCase_(std::move(convertCase)) {}

bool TextKeyPlanner::canType(std::uint32_t keysym) const {
  return (mapping_.find && mapping_.find(keysym)) || pool_.canBorrow();
}

std::vector<PlannedKey> TextKeyPlanner::plan(std::span<const std::uint32_t> keysyms, bool shiftDown,
                                             bool capsLock, double now) {
  std::vector<PlannedKey> keys;
  for (auto keysym : keysyms) {
    // A key of the layout that gives it without pressing Shift.
    std::optional<KeyPlace> place;
    if (mapping_.locate) place = mapping_.locate(keysym, shiftDown, capsLock);
    if (place && pool_.isSpare(place->keycode)) place.reset();
    if (place && place->level == 0) {
      keys.push_back({place->keycode, false, false});
      continue;
    }
    // Else a spare, which needs no Shift either: it carries the symbol on the
    // level that Shift and Caps Lock choose now. Under Caps Lock a symbol with
    // case has its other case on the other level, so that every client takes
    // the lock as used up by the key (GTK upper-cases a key whose two levels
    // are alike) and none changes its case.
    const int level = shiftDown != capsLock ? 1 : 0;
    auto [lower, upper] = convertCase_ ? convertCase_(keysym) : std::pair{keysym, keysym};
    std::pair<std::uint32_t, std::uint32_t> binding{keysym, keysym};
    if (capsLock && lower != upper) {
      const std::uint32_t other = keysym != upper ? upper : lower;
      binding = level == 0 ? std::pair{keysym, other} : std::pair{other, keysym};
    }
    // Shift pressed on the layout's key only where no spare exists: a Shift
    // the program presses also changes what the user types meanwhile.
    if (place && !pool_.hasSpares()) {
      keys.push_back({place->keycode, true, false});
      continue;
    }
    auto spare = pool_.borrow(binding.first, binding.second, now);
    if (!spare) break;
    keys.push_back({*spare, false, true});
  }
  return keys;
}

}  // namespace kiv
