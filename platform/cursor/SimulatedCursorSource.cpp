/*
 * Serves a pointer position and cursor image straight from a shared State that the test edits,
 * counting each read; the port's functions co-own that State.
 */
#include "platform/cursor/SimulatedCursorSource.h"

namespace kiv {

SimulatedCursorSource::SimulatedCursorSource() : state_(std::make_shared<State>()) {}

CursorSourcePort SimulatedCursorSource::port() const {
  CursorSourcePort port;
  port.pointerLocation = [state = state_] {
    ++state->locationReads;
    return state->location;
  };
  port.currentCursor = [state = state_] {
    ++state->imageReads;
    return state->image;
  };
  return port;
}

std::shared_ptr<const CursorImage> SimulatedCursorSource::solidImage(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t shade) {
  auto image = std::make_shared<CursorImage>();
  image->pixelWidth = width;
  image->pixelHeight = height;
  image->pointWidth = width;
  image->pointHeight = height;
  // Widened before multiplying, so a large area does not wrap at 32 bits. Alpha is forced to
  // opaque: shade 0x12345678 gives 0xff345678.
  image->pixels.assign(static_cast<std::size_t>(width) * height, 0xff000000u | (shade & 0xffffffu));
  return image;
}

}  // namespace kiv
