#pragma once

// The screen facility: which displays exist, and capture streams of one
// display. One port, filled by the X11 backend (platform/x11) or by the
// simulation (SimulatedScreen).
//
// Coordinate spaces: display bounds are points of the global display space
// (origin at the top-left of the desktop, y downwards); a stream's source
// rectangle is in points of its display, origin at the display's top-left.
// On X11 a point is a pixel (scale 1) unless a monitor reports otherwise.
//
// Threads: `listDisplays`, `shareableDisplays`, `makeStream` and a stream's
// `start`, `update` and `stop` are called on the loop thread, and their
// completions run there. A stream delivers samples on the capture queue it
// was given, and reports stopping by itself (at most once) from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/loop/TaskQueue.h"
#include "platform/media/PixelBuffer.h"

namespace kiv {

// One display that can be captured (on X11: a RandR 1.5 monitor).
struct ScreenDisplay {
  // Stable for as long as the display exists, never 0 (X11: the monitor's name atom).
  std::uint32_t id = 0;
  std::string name;
  // Bounds in the global display space, points.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double pointPixelScale = 1;
  // The primary display.
  bool isMain = false;
  bool operator==(const ScreenDisplay&) const = default;
};

// The displays, or the display server's failure in the user's words.
struct ScreenDisplayList {
  std::vector<ScreenDisplay> displays;
  std::optional<std::string> error;
};

// A failure of the display server or of a stream, thrown as the platform's error.
struct ScreenPlatformError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a stream hands over its pictures: BGRA, or planar 4:2:0 (BT.709,
// limited range) for a receiver that encodes video and would convert anyway.
enum class ScreenPixelFormat { bgra, i420 };

struct ScreenStreamConfiguration {
  // Display points, origin at the display's top-left; may reach past the
  // display's edge by a pixel, which the stream fills with edge pixels.
  double sourceX = 0;
  double sourceY = 0;
  double sourceWidth = 0;
  double sourceHeight = 0;
  // The output picture in pixels; every complete sample has this size.
  int width = 0;
  int height = 0;
  // Pictures go out at most this often. A change is grabbed when it happens,
  // or at the end of the interval when the last picture is more recent.
  double minimumFrameInterval = 1.0 / 24;
  // I420 applies to even sizes; a picture of an odd size stays BGRA.
  ScreenPixelFormat pixelFormat = ScreenPixelFormat::bgra;
  int queueDepth = 3;
  bool showsCursor = true;
  bool operator==(const ScreenStreamConfiguration&) const = default;
};

// The status a stream gives each sample (the values are the capture framework's).
enum class ScreenFrameStatus : int {
  complete = 0,  // a new picture, in `buffer`
  idle = 1,      // nothing changed since the last picture
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

struct ScreenSample {
  ScreenFrameStatus status = ScreenFrameStatus::idle;
  // Present for complete samples.
  std::shared_ptr<const PixelBuffer> buffer;
  // Complete samples: seconds the grab took, with its scaling and conversion
  // (0 when not known).
  double grabSeconds = 0;
};

// Why a stream stopped by itself.
enum class ScreenStreamStop {
  displayRemoved,  // the display it captures is gone
  failed,          // the display server failed or went away
};

struct ScreenStreamSink {
  // On the capture queue, for every sample.
  std::function<void(const ScreenSample&)> onSample;
  // On the capture queue: whether a picture taken now could go out. While it
  // is false the stream keeps a change back (it grabs nothing) until the
  // stream's `wake` or its next interval. Absent: always.
  std::function<bool()> canTake;
  // Any thread, at most once per stream: it stopped by itself.
  std::function<void(ScreenStreamStop)> onStopped;
};

// The outcome of a stream operation: absent error on success.
using ScreenCompletion = std::function<void(std::optional<std::string> error)>;

// One capture stream. Every operation completes exactly once, later, on the loop thread.
struct ScreenStream {
  // Begins delivering samples; the first is a complete picture.
  std::function<void(ScreenCompletion)> start;
  // Changes rectangle, size and cursor in place; the next sample after the
  // completion is a complete picture of the new rectangle. An error leaves the
  // stream as it was.
  std::function<void(const ScreenStreamConfiguration&, ScreenCompletion)> update;
  // Ends delivery; no sample arrives after the completion.
  std::function<void(ScreenCompletion)> stop;
  // Asks for a complete picture at the next interval, changed or not (used once
  // the receiver is ready for the new size after an update). No completion.
  std::function<void()> refresh;
  // Any thread: the receiver can take a picture again (see `canTake`); a
  // change kept back is grabbed now, or at its interval's end. No completion.
  std::function<void()> wake;
};

struct ScreenCapturePort {
  // The displays now; synchronous.
  std::function<ScreenDisplayList()> listDisplays;
  // The displays that can be captured, completing later on the loop thread.
  std::function<void(std::function<void(ScreenDisplayList)>)> shareableDisplays;
  // A stream of `display` that delivers to `sink` on `captureQueue`, or the
  // reason it cannot be made (missing extension, server gone). Not yet started.
  std::function<std::variant<std::shared_ptr<ScreenStream>, std::string>(
      const ScreenDisplay& display, const ScreenStreamConfiguration& configuration,
      TaskQueue captureQueue, ScreenStreamSink sink)>
      makeStream;
};

}  // namespace kiv
