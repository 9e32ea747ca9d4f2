#pragma once

// The at-most-once record of the phone's key requests. For every request
// identifier it has handled it keeps the key and the result it answered, whether
// the key was forwarded or not: a repeated request gets the stored result again
// without the key being pressed again; an identifier reused with another key is
// answered "not forwarded" and the stored entry stays as it was.
//
// Life: one ledger per session, emptied by the owner (`clear`) whenever a phone
// is accepted and whenever its connection ends. Between two emptyings it holds
// at most `capacity` entries; a new identifier beyond that is answered "not
// forwarded" and nothing is stored.
//
// Thread: the loop thread only. `process` never throws unless `forward` does,
// in which case nothing is stored.

#include <cstddef>
#include <functional>
#include <unordered_map>

#include "protocol/KivRequestRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

class KeyForwardingLedger {
 public:
  static constexpr std::size_t capacity = 4096;

  // The answer for `request`; its `id` is always the request's. `forward`
  // presses the key and tells whether it was forwarded; it is called at most once
  // per identifier between two emptyings, and not at all when the ledger is full.
  KivKeyResult process(const KivKeyRequest& request, const std::function<bool()>& forward);

  // Forgets every entry.
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    KivKey key;
    KivKeyResult result;
  };
  std::unordered_map<Uuid, Entry> entries_;
};

}  // namespace kiv
