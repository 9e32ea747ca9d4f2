#pragma once

// A pointer and cursor image set by the test, counting how often each is read.

#include <memory>

#include "platform/cursor/CursorSourcePort.h"

namespace kiv {

class SimulatedCursorSource {
 public:
  struct State {
    std::optional<CursorPoint> location;
    std::shared_ptr<const CursorImage> image;
    int locationReads = 0;
    int imageReads = 0;
  };

  SimulatedCursorSource();

  // The port; it shares this simulation's state and may outlive it.
  CursorSourcePort port() const;
  State& state() { return *state_; }

  // A solid image of `width` x `height` points at scale 1, its colour varied by
  // `shade` so that different shades hash apart; hot spot at the top left.
  static std::shared_ptr<const CursorImage> solidImage(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t shade = 0);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
