/*
 * Lends spare keycodes by keeping one slot for each: its binding, last use, awaited ticket and
 * whether a key is down on it. `borrow` finds or binds a slot; `used`, `hold`, `release` and
 * `confirm` then move the marks that decide when it may change again. Rebinding waits for
 * `holdoff_` and `restoreIdle` for `restoreHold_`, and both need the ticket answered and the key
 * up. No timer runs here: the caller passes the time and asks when to come back.
 */
#include "platform/input/SpareKeycodePool.h"

#include <algorithm>

namespace kiv {

SpareKeycodePool::SpareKeycodePool(KeyboardMappingPort port, double holdoff,
                                   std::optional<double> restoreHold)
    : port_(std::move(port)), holdoff_(holdoff), restoreHold_(restoreHold.value_or(holdoff)) {
  if (port_.spareKeycodes)
    for (auto keycode : port_.spareKeycodes()) {
      Slot slot;
      slot.keycode = keycode;
      slots_.push_back(slot);
    }
}

SpareKeycodePool::~SpareKeycodePool() {
  restoreAll();
}

// The pointer goes stale once `refresh` or a refused bind changes `slots_`.
SpareKeycodePool::Slot* SpareKeycodePool::find(std::uint8_t keycode) {
  for (auto& slot : slots_)
    if (slot.keycode == keycode) return &slot;
  return nullptr;
}

bool SpareKeycodePool::isSpare(std::uint8_t keycode) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [keycode](const Slot& s) { return s.keycode == keycode; });
}

std::size_t SpareKeycodePool::borrowed() const {
  return std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.binding; });
}

bool SpareKeycodePool::canBorrow() const {
  return !slots_.empty();
}

std::optional<std::uint8_t> SpareKeycodePool::borrow(std::uint32_t lower, std::uint32_t upper,
                                                     double now) {
  const std::pair wanted{lower, upper};
  for (auto& slot : slots_) {
    // Neither holdoff nor ticket matters for a match, since the key keeps its meaning.
    if (slot.binding != wanted) continue;
    // Used again only while it still carries that binding, as the mapping
    // says now (a keymap someone else changed since may have taken the key):
    // otherwise the spares are listed again, and the symbol borrows anew.
    if (port_.binding && port_.binding(slot.keycode) != wanted) {
      // Cleared first, so that the repeated call cannot match this slot again even when `refresh`
      // has no list to read.
      slot.binding.reset();
      refresh();
      return borrow(lower, upper, now);
    }
    // The later time wins, so an older `now` cannot shorten the wait.
    slot.lastUse = std::max(slot.lastUse, now);
    return slot.keycode;
  }
  // An unbound spare first, else the one idle for longest, once what went out
  // on it has been read.
  Slot* best = nullptr;
  for (auto& slot : slots_) {
    if (!reusable(slot, now)) continue;
    if (!best || (!slot.binding && best->binding) ||
        (!slot.binding == !best->binding && slot.lastUse < best->lastUse))
      best = &slot;
  }
  if (!best) return std::nullopt;
  if (!port_.bind) return std::nullopt;
  if (!port_.bind(best->keycode, lower, upper)) {
    // Refused: the keycode is no spare any more (a keymap loaded since gave it a
    // meaning) or the server said no; it leaves the pool and another is tried.
    const auto keycode = best->keycode;
    // The keycode was copied because erasing shifts the slots under `best`. Each refusal shrinks
    // the pool by one, which ends the recursion.
    std::erase_if(slots_, [keycode](const Slot& s) { return s.keycode == keycode; });
    return borrow(lower, upper, now);
  }
  best->binding = wanted;
  best->lastUse = now;
  return best->keycode;
}

void SpareKeycodePool::used(std::uint8_t keycode, double now, std::optional<std::uint64_t> ticket) {
  auto* slot = find(keycode);
  if (!slot) return;
  slot->lastUse = std::max(slot->lastUse, now);
  // A use without a ticket leaves an earlier one standing, so the slot still waits for that
  // answer.
  if (ticket) slot->ticket = std::max(slot->ticket.value_or(0), *ticket);
}

void SpareKeycodePool::confirm(std::uint64_t ticket) {
  confirmed_ = std::max(confirmed_, ticket);
}

std::optional<std::uint64_t> SpareKeycodePool::awaitedTicket() const {
  std::optional<std::uint64_t> oldest;
  for (const auto& slot : slots_) {
    // An unanswered slot has a ticket by definition, so reading it below is valid.
    if (!slot.binding || answered(slot)) continue;
    if (!oldest || *slot.ticket < *oldest) oldest = *slot.ticket;
  }
  return oldest;
}

void SpareKeycodePool::hold(std::uint8_t keycode) {
  if (auto* slot = find(keycode)) slot->held = true;
}

void SpareKeycodePool::release(std::uint8_t keycode, double now) {
  if (auto* slot = find(keycode)) {
    slot->held = false;
    slot->lastUse = std::max(slot->lastUse, now);
  }
}

std::optional<double> SpareKeycodePool::reusableAt(double now) const {
  std::optional<double> earliest;
  for (const auto& slot : slots_) {
    if (slot.held || !answered(slot)) continue;
    double at = slot.lastUse + holdoff_;
    // One spare free by the clock settles it. With a holdoff of 0.5 and uses at 10.0 and 10.25,
    // the answer at 10.3 is 10.5, and from 10.5 on it is none.
    if (at <= now) return std::nullopt;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

std::optional<double> SpareKeycodePool::restoreIdle(double now) {
  std::optional<double> next;
  for (auto& slot : slots_) {
    if (!slot.binding) continue;
    double at = slot.lastUse + restoreHold_;
    // Skipped slots add no time to `next`, so none may come back while they are still bound; after
    // `release` or `confirm`, `nextRestore` counts them again.
    if (slot.held || !answered(slot)) continue;
    if (at <= now) {
      if (port_.unbind) port_.unbind(slot.keycode);
      slot.binding.reset();
    } else if (!next || at < *next) {
      next = at;
    }
  }
  return next;
}

void SpareKeycodePool::refresh() {
  if (!port_.spareKeycodes) return;
  // Built aside because `find` still needs the old slots: last use, ticket and hold carry over, so
  // a new listing does not cut short the wait for unread events.
  std::vector<Slot> slots;
  for (auto keycode : port_.spareKeycodes()) {
    Slot slot;
    slot.keycode = keycode;
    if (auto* old = find(keycode)) {
      slot.lastUse = old->lastUse;
      slot.ticket = old->ticket;
      slot.held = old->held;
    }
    if (port_.binding) slot.binding = port_.binding(keycode);
    slots.push_back(slot);
  }
  slots_ = std::move(slots);
}

std::optional<double> SpareKeycodePool::nextRestore() const {
  std::optional<double> next;
  for (const auto& slot : slots_) {
    if (!slot.binding || slot.held || !answered(slot)) continue;
    double at = slot.lastUse + restoreHold_;
    if (!next || at < *next) next = at;
  }
  return next;
}

// Waits for no holdoff, ticket or held key. A second call finds no bindings, so the destructor may
// follow an explicit one.
void SpareKeycodePool::restoreAll() {
  for (auto& slot : slots_) {
    if (!slot.binding) continue;
    if (port_.unbind) port_.unbind(slot.keycode);
    slot.binding.reset();
  }
}

}  // namespace kiv
