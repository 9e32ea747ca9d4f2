/*
 * Answers a key request from the stored entry if its identifier is known, and otherwise forwards
 * it and stores the answer.
 */
#include "session/KeyForwardingLedger.h"

namespace kiv {

KivKeyResult KeyForwardingLedger::process(const KivKeyRequest& request,
                                          const std::function<bool()>& forward) {
  if (const auto found = entries_.find(request.id); found != entries_.end()) {
    if (found->second.key == request.key) return found->second.result;
    return {request.id, false};
  }
  // Tested after the lookup, so a full ledger still repeats its stored answers.
  if (entries_.size() >= capacity) return {request.id, false};
  const Uuid id = request.id;
  const KivKey key = request.key;
  const KivKeyResult result{id, forward()};
  entries_.insert_or_assign(id, Entry{key, result});
  return result;
}

}  // namespace kiv
