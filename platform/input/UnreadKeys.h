#pragma once

// The keys of texts that went out and that the focused application may not
// have read yet, and what a keymap someone else loads meanwhile does to them.
//
// An application translates a key with the keymap it holds when it reads the
// event, which may be long after the event went out: a key still unread when
// another keymap lands is typed as that keymap says. Such a key is harmless
// when the new keymap gives it the same symbol or none (then it is lost);
// otherwise the application may type a wrong character, which the program can
// no longer call back, so the text stops and says so.
//
// A batch of keys is known read once the answer to the ping sent after it
// comes (`confirm` of its ticket); a batch without a ticket (an application
// that answers no ping) counts as read `hold` seconds after it went out, and
// one whose answer has not come after `patience` seconds is given up on (its
// application is not reading).
//
// Thread: the owner's (the loop thread). No X: plain values only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kiv {

// A key a text went out on: its keycode, whether Shift was down, and the
// symbol it was sent for.
struct SentKey {
  std::uint8_t keycode = 0;
  bool shift = false;
  std::uint32_t keysym = 0;
  bool operator==(const SentKey&) const = default;
};

class UnreadKeys {
 public:
  UnreadKeys(double hold, double patience) : hold_(hold), patience_(patience) {}

  // `keys` went out at `now`; `ticket`: the answer that will tell they were
  // read (none: the hold alone tells).
  void sent(std::vector<SentKey> keys, std::optional<std::uint64_t> ticket, double now);
  // Every batch sent before `ticket`'s question has been read (tickets rise).
  void confirm(std::uint64_t ticket);
  // Every batch counts as read (the application stopped answering, and its
  // text stopped).
  void forget() { batches_.clear(); }
  // Whether keys may still be unread at `now`.
  bool any(double now);

  // Someone else's keymap changed at `now`: the keys unread then may be read
  // against it. Several changes before the new keymap is read add up.
  void keymapChanged(double now);
  // The new keymap has been read: whether every key unread at the change still
  // types its symbol, or nothing, on it (`typesOnlyOrNothing`). Forgets those
  // keys either way.
  bool keptAcrossChange(const std::function<bool(const SentKey&)>& typesOnlyOrNothing);

 private:
  struct Batch {
    std::vector<SentKey> keys;
    std::optional<std::uint64_t> ticket;
    double sentAt = 0;
  };
  void expire(double now);

  double hold_;
  double patience_;
  std::deque<Batch> batches_;
  std::vector<SentKey> suspects_;
};

}  // namespace kiv
