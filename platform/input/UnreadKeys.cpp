/*
 * Keeps sent batches in posting order, drops those read or too old, and copies the keys left to a
 * list of suspects when the keymap changes. `keptAcrossChange` judges and empties that list, while
 * the batches stay for a later change.
 */
#include "platform/input/UnreadKeys.h"

#include <algorithm>

namespace kiv {

void UnreadKeys::sent(std::vector<SentKey> keys, std::optional<std::uint64_t> ticket, double now) {
  if (keys.empty()) return;
  batches_.push_back(Batch{std::move(keys), ticket, now});
}

void UnreadKeys::confirm(std::uint64_t ticket) {
  // Every batch sent before the ping went out has been read, tickets or not.
  auto last = std::find_if(batches_.rbegin(), batches_.rend(),
                           [ticket](const Batch& b) { return b.ticket && *b.ticket <= ticket; });
  if (last == batches_.rend()) return;
  // `base()` points just past the batch found, so that one goes too: with tickets 3, none and 5,
  // confirming 4 drops only the first.
  batches_.erase(batches_.begin(), last.base());
}

void UnreadKeys::expire(double now) {
  std::erase_if(batches_,
                [&](const Batch& b) { return now - b.sentAt >= (b.ticket ? patience_ : hold_); });
}

bool UnreadKeys::any(double now) {
  expire(now);
  return !batches_.empty();
}

void UnreadKeys::keymapChanged(double now) {
  expire(now);
  for (const auto& batch : batches_)
    suspects_.insert(suspects_.end(), batch.keys.begin(), batch.keys.end());
}

bool UnreadKeys::keptAcrossChange(const std::function<bool(const SentKey&)>& typesOnlyOrNothing) {
  const bool kept = std::all_of(suspects_.begin(), suspects_.end(), typesOnlyOrNothing);
  suspects_.clear();
  return kept;
}

}  // namespace kiv
