/*
 * Fills an InputEventPort with closures that record events in memory instead of posting them. The
 * closures share ownership of one State with this object, so a port stays usable after the object
 * is gone, and settings made in that state steer later calls. Accepted events and flush markers
 * join one list in call order, which take hands over and empties.
 */
#include "platform/input/SimulatedInputEvents.h"

#include <cmath>
#include <utility>

namespace kiv {

SimulatedInputEvents::SimulatedInputEvents() : state_(std::make_shared<State>()) {}

namespace {

template <typename Event>
std::function<bool(const Event&)> recorder(const std::shared_ptr<SimulatedInputEvents::State>& s,
                                           SimulatedInputEvents::Kind kind) {
  // Both refusals come before any change, so a failed event leaves the pointer, the held keys and
  // the list as they were. failNext works once and only for its own kind: an armed click failure
  // lets moves and keys through and stays armed.
  return [s, kind](const Event& event) {
    if (!s->available) return false;
    if (s->failNext == kind) {
      s->failNext.reset();
      return false;
    }
    // A pointer set as unreadable stays so, even after a motion.
    if (s->pointer) {
      // The server keeps the pointer on whole pixels, the nearest one (halves away from zero).
      if constexpr (std::is_same_v<Event, PointerMotion>)
        s->pointer = InputPoint{std::round(event.point.x), std::round(event.point.y)};
    }
    if constexpr (std::is_same_v<Event, KeyEvent>) {
      if (event.keycode && event.action == KeyAction::down) {
        // A repeat of a held key is recorded as a release and then a press: down, then a repeated
        // down, of keycode 38 gives down, up, down. If the key is not held, only the press is
        // recorded.
        if (event.isRepeat && s->keysDown.count(event.keycode)) {
          KeyEvent release = event;
          release.action = KeyAction::up;
          release.isRepeat = false;
          s->events.emplace_back(release);
        }
        s->keysDown.insert(event.keycode);
      } else if (event.keycode && event.action == KeyAction::up) {
        s->keysDown.erase(event.keycode);
      }
    }
    s->events.emplace_back(event);
    return true;
  };
}

}  // namespace

InputEventPort SimulatedInputEvents::port() const {
  auto s = state_;
  InputEventPort port;
  port.available = [s] { return s->available; };
  port.pointerLocation = [s] {
    ++s->pointerReads;
    return s->pointer;
  };
  port.outsideModifiers = [s] { return s->outsideModifiers; };
  port.move = recorder<PointerMotion>(s, Kind::move);
  port.click = recorder<PointerClick>(s, Kind::click);
  port.button = recorder<PointerButtonEvent>(s, Kind::button);
  port.key = recorder<KeyEvent>(s, Kind::key);
  port.typeText = [s](std::span<const std::uint32_t> keysyms, ModifierFlags flags) {
    if (!s->available) return false;
    if (s->failNext == Kind::typeText) {
      s->failNext.reset();
      return false;
    }
    // One untypable symbol refuses the whole chunk, and nothing of it is recorded.
    for (auto keysym : keysyms)
      if (s->untypable.count(keysym)) return false;
    s->events.emplace_back(TypedChunk{{keysyms.begin(), keysyms.end()}, flags});
    return true;
  };
  port.canType = [s](std::uint32_t keysym) { return !s->untypable.count(keysym); };
  port.flush = [s] { s->events.emplace_back(Flushed{}); };
  port.dropPending = [s] {
    ++s->drops;
    // Reading the flag also clears it, so a second drop reports false until it is set again.
    return std::exchange(s->textWaiting, false);
  };
  port.setTextStopHandler = [s](std::function<void(TextStop)> handler) {
    s->textStopHandler = std::move(handler);
  };
  return port;
}

void SimulatedInputEvents::stopText(TextStop why) {
  // A copy: the handler may set another.
  if (auto handler = state_->textStopHandler) handler(why);
}

std::vector<RecordedInput> SimulatedInputEvents::take() {
  std::vector<RecordedInput> out;
  for (auto& event : state_->events)
    if (!std::holds_alternative<Flushed>(event)) out.push_back(std::move(event));
  state_->events.clear();
  return out;
}

}  // namespace kiv
