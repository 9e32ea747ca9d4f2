#pragma once

// Spare keycodes lent to symbols the layout lacks, for typing any Unicode text.
//
// A symbol borrows a spare: an idle one is bound to it, and a spare already bound
// to it is used again as is. X clients translate a key event with the mapping
// they hold when they read it, so a spare is rebound to another symbol or
// restored only once the application its events went to has read them. An
// application that answers the window manager's ping says so: each use may
// carry a `ticket`, and `confirm(ticket)` tells that every event sent before
// that ticket's question has been read. A use without a ticket (an application
// that does not answer) is taken as read `holdoff` seconds after it went out,
// and that hold stays a floor for the others too: typing on spares keeps a
// pace at which a keymap someone else loads meanwhile is noticed before much
// more of the text has gone out on the old one.
// Restoring a spare to carry nothing is only tidying up, so it waits far
// longer (`restoreHold`), and for the answer too. Callers plan every key of a chunk before posting:
// a spare borrowed at time t counts as used at t, so it cannot be taken twice within one plan.
//
// Life: made over a mapping port; restores every borrowed spare when destroyed
// (or by `restoreAll`). Thread: the loop thread. Times: seconds on the caller's
// clock.

#include <optional>
#include <utility>
#include <vector>

#include "platform/input/KeyboardMappingPort.h"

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
  // Events on `keycode` went out at `now`; `ticket`: the answer that will tell
  // they have been read (none: `holdoff` alone tells).
  void used(std::uint8_t keycode, double now, std::optional<std::uint64_t> ticket = std::nullopt);
  // Every event sent before `ticket`'s question has been read (tickets rise).
  void confirm(std::uint64_t ticket);
  // The oldest ticket a bound spare still waits for; none when none waits.
  std::optional<std::uint64_t> awaitedTicket() const;
  // A key is held down on `keycode`: it is neither rebound nor restored until
  // `release`, which counts as its last use.
  void hold(std::uint8_t keycode);
  void release(std::uint8_t keycode, double now);
  // When the next spare may be rebound by the clock; none when one is free now,
  // when none exists, or when every spare in use waits for an answer
  // (`awaitedTicket`; once it comes, the clock may still hold it).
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
    std::optional<std::uint64_t> ticket;  // the answer its last use waits for
    bool held = false;                    // a key is down on it
  };
  Slot* find(std::uint8_t keycode);
  bool answered(const Slot& slot) const { return !slot.ticket || *slot.ticket <= confirmed_; }
  bool reusable(const Slot& slot, double now) const {
    return !slot.held && answered(slot) && now - slot.lastUse >= holdoff_;
  }

  KeyboardMappingPort port_;
  double holdoff_;
  double restoreHold_;
  std::vector<Slot> slots_;
  std::uint64_t confirmed_ = 0;
};

}  // namespace kiv
