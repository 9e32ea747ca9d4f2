#pragma once

// Spare keycodes lent to symbols the layout lacks, for typing any Unicode text.
//
// A symbol borrows a spare: an idle one is bound to it, and a spare already bound
// to it is used again as is. X clients translate a key event with the mapping
// they hold when they read it, so a spare is rebound to another symbol or
// restored only once `holdoff` seconds have passed since events last went out on
// it. Restoring a spare to carry nothing is only tidying up, so it waits far
// longer (`restoreHold`): an application that reads its events late still finds
// the symbol there. Callers plan every key of a chunk before posting: a spare borrowed at time
// t counts as used at t, so it cannot be taken twice within one plan.
//
// Life: made over a mapping port; restores every borrowed spare when destroyed
// (or by `restoreAll`). Thread: the loop thread. Times: seconds on the caller's
// clock.

#include <optional>
#include <utility>
#include <vector>

#include "platform/x11/keyboard/KeyboardMappingPort.h"

namespace kiv {

class SpareKeycodePool {
 public:
  // `restoreHold` absent: the same as `holdoff`.
  SpareKeycodePool(KeyboardMappingPort port, double holdoff,
                   std::optional<double> restoreHold = std::nullopt);
  ~SpareKeycodePool();
  SpareKeycodePool(const SpareKeycodePool&) = delete;
  SpareKeycodePool& operator=(const SpareKeycodePool&) = delete;

  // A keycode carrying `lower` plain and `upper` with Shift, bound now if needed.
  // A spare bound to them before is used again only while the mapping port
  // says it still carries them (`binding`, from the mapping's copy).
  // None when every spare was used within the holdoff (see `reusableAt`), when
  // there is no spare at all or when the server refused the binding. Only
  // spares are ever bound: never a key of the layout, which other programs
  // may listen to.
  std::optional<std::uint8_t> borrow(std::uint32_t lower, std::uint32_t upper, double now);
  // Whether a keycode can be had at all.
  bool canBorrow() const;
  // Events on `keycode` went out at `now`.
  void used(std::uint8_t keycode, double now);
  // A key is held down on `keycode`: it is neither rebound nor restored until
  // `release`, which counts as its last use.
  void hold(std::uint8_t keycode);
  void release(std::uint8_t keycode, double now);
  // When the next spare may be rebound; none when one is free now or none exists.
  std::optional<double> reusableAt(double now) const;
  // Restores the spares idle for the restore hold; returns when to call again (a spare
  // still in use), or none when nothing is borrowed any more.
  std::optional<double> restoreIdle(double now);
  // When the next borrowed spare's restore hold is over; none when none is bound.
  std::optional<double> nextRestore() const;
  // The keyboard mapping changed: the spares are listed again. A keycode that
  // carries something now leaves the pool (its binding forgotten, nothing
  // restored: it belongs to the new keymap); keycodes that became empty join.
  void refresh();
  // Restores every borrowed spare now (teardown).
  void restoreAll();

  bool hasSpares() const { return !slots_.empty(); }
  bool isSpare(std::uint8_t keycode) const;
  std::size_t borrowed() const;
  double holdoff() const { return holdoff_; }
  double restoreHold() const { return restoreHold_; }

 private:
  struct Slot {
    std::uint8_t keycode = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> binding;
    double lastUse = -1e300;
    bool held = false;  // a key is down on it
  };
  Slot* find(std::uint8_t keycode);

  KeyboardMappingPort port_;
  double holdoff_;
  double restoreHold_;
  std::vector<Slot> slots_;
};

}  // namespace kiv
