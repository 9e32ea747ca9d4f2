#pragma once

// The at-most-once record of the phone's text requests. For every request
// identifier it has handled it keeps a SHA-256 digest of the request's content
// (the text's UTF-8 bytes, then one byte: 1 with submit, 0 without) and the result
// it answered. A repeated request gets the stored result again without being typed
// again; an identifier reused with other content is refused; a new identifier is
// validated and typed through the caller's `forward` once, and its outcome, failure
// or success, is stored.
//
// Life: one ledger per owner, emptied by the owner (`clear`) whenever a phone is
// accepted. Between two emptyings it holds at most `capacity` entries; a new
// identifier beyond that is refused until the next emptying.
//
// Thread: the loop thread only. `process` never throws: every problem becomes a
// result with `forwarded` false and the user's sentence.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "protocol/KivRequestRecords.h"

namespace kiv {

class TextForwardingLedger {
 public:
  static constexpr std::size_t capacity = 4096;

  static constexpr std::string_view forwardedMessage = "Text forwarded to the X server.";
  static constexpr std::string_view reusedMessage =
      "The text request identifier was reused with different content. Reconnect before "
      "continuing.";
  static constexpr std::string_view fullMessage = "Reconnect to continue sending text safely.";

  using Digest = std::array<std::uint8_t, 32>;

  // The answer for `request`; its `id` is always the request's. `forward` types the
  // text; it signals failure by throwing (its what() becomes the message). It is
  // called at most once per identifier between two emptyings.
  KivTextResult process(const KivTextRequest& request, const std::function<void()>& forward);

  // Forgets every entry.
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

  // SHA-256 over the text's UTF-8 bytes followed by 1 (submit) or 0.
  static Digest contentDigest(const KivTextRequest& request);

 private:
  struct Entry {
    Digest digest;
    KivTextResult result;
  };
  std::unordered_map<Uuid, Entry> entries_;
};

}  // namespace kiv
