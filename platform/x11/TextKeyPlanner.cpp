#include "platform/x11/TextKeyPlanner.h"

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
    auto [lower, upper] = convertCase_ ? convertCase_(keysym) : std::pair{keysym, keysym};
    bool letter = lower != upper;
    // The Shift state a key of `level` needs to produce its symbol.
    auto shiftFor = [&](int level) { return letter ? (level == 1) != capsLock : level == 1; };

    std::optional<KeyPlace> place;
    if (mapping_.find) place = mapping_.find(keysym);
    if (place && place->keycode && pool_.isSpare(place->keycode)) place.reset();
    if (place) {
      bool shift = shiftFor(place->level);
      // A Shift held on the computer's own keyboard cannot be lifted: a symbol
      // that needs no Shift then goes on a spare.
      if (shift || !shiftDown) {
        keys.push_back({place->keycode, shift && !shiftDown, false});
        continue;
      }
    }
    // A spare carries the symbol on every level, whatever Shift and Caps Lock.
    auto spare = pool_.borrow(keysym, keysym, now);
    if (!spare) break;
    keys.push_back({*spare, false, true});
  }
  return keys;
}

}  // namespace kiv
