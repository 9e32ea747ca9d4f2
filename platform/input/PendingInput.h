#pragma once

// The postings an input-event port keeps waiting behind a text that waits for
// spare keys or for the keymap, oldest first, and the rule for dropping them
// when remote input stops.
//
// Dropping: what waits never goes out, except the releases of keys and buttons
// that went down before (a key-up or button-up whose press is not among what
// is dropped). Those are handed back, in order, for the port to post at once:
// a drop never leaves a key or button down that its holder already let go. A
// press that waits is dropped with its release, so it never goes down; one
// whose release has not come yet is dropped alone (its holder sends the
// release later, which then finds the key up). Repeats of a held key are not
// presses of their own: the key went down before them.
//
// Limits: a text behind others is refused once the symbols waiting would pass
// `maxSymbols`, and any posting once `maxPostings` wait.
//
// Thread: the port's (the loop thread). No X: plain values only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <variant>
#include <vector>

#include "platform/input/InputEventPort.h"

namespace kiv {

// A text still being typed: its symbols, how many went out, and the flags of
// its request.
struct PendingText {
  std::vector<std::uint32_t> keysyms;
  std::size_t done = 0;
  ModifierFlags flags = 0;
  bool operator==(const PendingText&) const = default;
};

using InputPosting =
    std::variant<PointerMotion, PointerClick, PointerButtonEvent, KeyEvent, PendingText>;

class PendingInput {
 public:
  // Symbols that may wait behind a text still being typed (four of the longest
  // texts a request may carry), and postings of any kind (held keys repeat
  // while a text waits).
  static constexpr std::size_t kMaxSymbols = 4 * 16384;
  static constexpr std::size_t kMaxPostings = 4096;

  explicit PendingInput(std::size_t maxSymbols = kMaxSymbols,
                        std::size_t maxPostings = kMaxPostings)
      : maxSymbols_(maxSymbols), maxPostings_(maxPostings) {}

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  // Symbols of the waiting texts not typed yet.
  std::size_t symbols() const;
  // Whether a text waits (with symbols not typed yet).
  bool holdsText() const { return symbols() > 0; }

  // Puts `posting` behind what waits; false when a limit refuses it (then
  // nothing changed). The first posting is always taken: it is the one that
  // could not go out now.
  bool push(InputPosting posting);
  // The oldest posting, which the port tries to post next; its text's `done`
  // may grow. Not on an empty queue.
  InputPosting& front() { return queue_.front(); }
  void popFront() { queue_.pop_front(); }

  // Remote input stopped: empties the queue and returns the releases that
  // must still go out, oldest first (see above).
  std::vector<InputPosting> drop();
  // Empties the queue without keeping anything (the server is gone).
  void clear() { queue_.clear(); }

 private:
  std::size_t maxSymbols_;
  std::size_t maxPostings_;
  std::deque<InputPosting> queue_;
};

}  // namespace kiv
