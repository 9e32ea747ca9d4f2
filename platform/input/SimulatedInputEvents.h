#pragma once

// A recording stand-in for the input-event port: every posted event is appended
// to `events` in order (a flush too), and the test sets what the server would
// answer. It can be told to refuse the next posting of a kind, as a backend that
// lost its server would; a refused posting records nothing. Like the backend
// (X drops a second press of a key that is down), a repeat of a key held through
// the port is recorded as a release and a press.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/input/InputEventPort.h"

namespace kiv {

struct TypedChunk {
  std::vector<std::uint32_t> keysyms;
  ModifierFlags flags = 0;
  bool operator==(const TypedChunk&) const = default;
};
struct Flushed {
  bool operator==(const Flushed&) const = default;
};

using RecordedInput =
    std::variant<PointerMotion, PointerClick, PointerButtonEvent, KeyEvent, TypedChunk, Flushed>;

class SimulatedInputEvents {
 public:
  enum class Kind { move, click, button, key, typeText };

  struct State {
    bool available = true;
    std::optional<InputPoint> pointer;  // what pointerLocation answers; moves set whole pixels
    ModifierFlags outsideModifiers = 0;
    // Symbols that cannot be typed; every other one can.
    std::set<std::uint32_t> untypable;
    // The next posting of this kind fails (and is then forgotten).
    std::optional<Kind> failNext;
    std::vector<RecordedInput> events;
    int pointerReads = 0;
    std::set<std::uint8_t> keysDown;                // keycodes held down through the port
    int drops = 0;                                  // calls of dropPending
    bool textWaiting = false;                       // what dropPending answers (then false)
    std::function<void(TextStop)> textStopHandler;  // as set through the port
  };

  SimulatedInputEvents();
  // The port; it shares this simulation's state and may outlive it.
  InputEventPort port() const;
  State& state() { return *state_; }
  // A text taken earlier stops, as the backend reports it from its loop.
  void stopText(TextStop why);
  // The events since the last call, flushes left out.
  std::vector<RecordedInput> take();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
