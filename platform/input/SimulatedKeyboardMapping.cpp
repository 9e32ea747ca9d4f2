/*
 * Builds a mapping port out of lambdas that each hold the shared state, so the port stays usable
 * after the simulation object is gone and a test sees its changes through `state()`. `pressed`
 * stamps a keycode with the state's clock, and a later bind or unbind is checked against that
 * stamp. Breaches are written to a list and the change still goes ahead, so a test has to look at
 * `violations`.
 */
#include "platform/input/SimulatedKeyboardMapping.h"

#include <algorithm>

namespace kiv {

SimulatedKeyboardMapping::SimulatedKeyboardMapping(double holdoff, std::vector<std::uint8_t> spares)
    : state_(std::make_shared<State>()) {
  state_->holdoff = holdoff;
  state_->spares = std::move(spares);
}

namespace {

// Judges by the last `pressed` on the keycode: with a holdoff of 0.5 and a press at 10.0, a change
// at 10.25 is noted and one at 10.5 is not. A key never pressed passes.
void checkIdle(SimulatedKeyboardMapping::State& s, std::uint8_t keycode, const char* what) {
  auto it = s.lastPress.find(keycode);
  if (it != s.lastPress.end() && s.now - it->second < s.holdoff)
    s.violations.push_back(std::string(what) + " keycode " + std::to_string(keycode) +
                           " while its events may still be read");
}

// What the key gives at `level` now: its binding, else the layout's symbol
// there; 0 for nothing.
std::uint32_t symbolAt(const SimulatedKeyboardMapping::State& s, std::uint8_t keycode, int level) {
  // A binding hides the layout on both levels, even where its half is 0.
  if (auto it = s.bound.find(keycode); it != s.bound.end())
    return level ? it->second.second : it->second.first;
  for (const auto& [keysym, place] : s.layout)
    if (place.keycode == keycode && place.level == level) return keysym;
  return 0;
}

}  // namespace

KeyboardMappingPort SimulatedKeyboardMapping::port() const {
  auto s = state_;
  KeyboardMappingPort port;
  port.find = [s](std::uint32_t keysym) -> std::optional<KeyPlace> {
    auto it = s->layout.find(keysym);
    if (it == s->layout.end()) return std::nullopt;
    return it->second;
  };
  port.locate = [s](std::uint32_t keysym, bool shiftDown,
                    bool capsLock) -> std::optional<KeyPlace> {
    auto it = s->layout.find(keysym);
    if (it == s->layout.end()) return std::nullopt;
    const KeyPlace place = it->second;
    // On an alphabetic key Caps Lock swaps the levels: a symbol at level 1 needs no Shift under
    // the lock, so with Shift down as well the key cannot give it and the answer is none. The
    // level returned says whether Shift must still be pressed, so it can differ from the layout's
    // own.
    const bool needsShift =
        s->alphabetic.count(place.keycode) ? (place.level == 1) != capsLock : place.level == 1;
    if (shiftDown)
      return needsShift ? std::optional<KeyPlace>(KeyPlace{place.keycode, 0}) : std::nullopt;
    return KeyPlace{place.keycode, needsShift ? 1 : 0};
  };
  port.spareKeycodes = [s] { return s->spares; };
  port.bind = [s](std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
    // A refusal comes before the checks, so it leaves no violation and no count.
    if (s->refuseBinds) return false;
    if (std::find(s->spares.begin(), s->spares.end(), keycode) == s->spares.end())
      s->violations.push_back("bound keycode " + std::to_string(keycode) + ", which is no spare");
    checkIdle(*s, keycode, "rebound");
    s->bound[keycode] = {lower, upper};
    ++s->binds;
    return true;
  };
  port.unbind = [s](std::uint8_t keycode) {
    checkIdle(*s, keycode, "restored");
    s->bound.erase(keycode);
    return true;
  };
  port.binding =
      [s](std::uint8_t keycode) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto it = s->bound.find(keycode);
    if (it == s->bound.end()) return std::nullopt;
    return it->second;
  };
  port.typesOnlyOrNothing = [s](std::uint8_t keycode, bool shift, std::uint32_t keysym) {
    const auto now = symbolAt(*s, keycode, shift ? 1 : 0);
    return now == 0 || now == keysym;
  };
  return port;
}

std::uint32_t SimulatedKeyboardMapping::pressed(std::uint8_t keycode, int level) {
  auto& s = *state_;
  s.lastPress[keycode] = s.now;
  return symbolAt(s, keycode, level);
}

std::vector<std::uint8_t> SimulatedKeyboardMapping::unrestored() const {
  std::vector<std::uint8_t> out;
  for (const auto& [keycode, binding] : state_->bound) out.push_back(keycode);
  return out;
}

}  // namespace kiv
