#pragma once

// One encoded picture on its way from the capture output to the session:
// a JPEG frame or an HEVC frame, with when its picture was captured and how
// long the encoding took. Plain value, any thread.

#include <variant>

#include "protocol/KivStreamRecords.h"

namespace kiv {

struct CapturedFrame {
  using Payload = std::variant<KivFrame, KivVideoFrame>;

  Payload payload;
  // System uptime (s) when the captured buffer arrived.
  double capturedAt = 0;
  // Seconds from the start of encoding to the frame being ready.
  double encodeDuration = 0;

  const KivFrame* jpeg() const { return std::get_if<KivFrame>(&payload); }
  const KivVideoFrame* video() const { return std::get_if<KivVideoFrame>(&payload); }
};

}  // namespace kiv
