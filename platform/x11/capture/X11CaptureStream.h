#pragma once

// A capture stream of one RandR monitor: the X11 backend of ScreenStream.
//
// Each tick of its timer (every `minimumFrameInterval`, on the capture queue)
// it checks the areas that XDamage events announced since the previous tick
// against the source rectangle, without a round trip (and, when it shows the
// cursor, whether the cursor moved or changed shape). Nothing changed: an idle
// sample. Changed, or the first tick after a start or an
// update: it grabs only the source rectangle through MIT-SHM (never the whole
// screen), clamped to the monitor and the screen with edge pixels repeated where
// the rectangle reaches past them, draws the XFixes cursor into it when asked,
// scales it to the output size (libyuv) and delivers a complete sample.
// Pictures keep the interval's pace on average: one that came late (a busy
// receiver or machine) is made up by the next, which comes at least half an
// interval after it.
//
// Threads: `make` and the ScreenStream operations are called on the loop
// thread; all X work happens on the capture queue, over the stream's own X
// connection, which is never touched on any other thread. Completions go
// back through `post`. A lost server, a failed request or a vanished monitor
// stops the stream by itself (`onStopped`, once); it never ends the process.
//
// Buffers: output buffers are recycled once the output let go of them.
//
// Helpers: the colour conversion of a planar picture is shared with up to three
// helper threads (RowWorkers), made with the first planar picture and ended at
// teardown; they only convert rows and never touch the connection.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/screen/ScreenCapturePort.h"

namespace kiv {

struct X11CaptureStream {
  // Opens the stream's connection and checks MIT-SHM, XDamage, XFixes and
  // RandR 1.5; the error sentence when any is missing or no server answers.
  static std::variant<std::shared_ptr<ScreenStream>, std::string> make(
      const std::string& displayName, const ScreenDisplay& display,
      const ScreenStreamConfiguration& configuration, TaskQueue captureQueue, ScreenStreamSink sink,
      std::function<void(std::function<void()>)> post);
};

// Sentences of missing extensions.
inline constexpr const char* kX11NoShmText =
    "The X server does not offer shared-memory images (MIT-SHM), which screen capture needs.";
inline constexpr const char* kX11NoDamageText =
    "The X server does not offer the DAMAGE and XFIXES extensions, which screen capture needs.";

}  // namespace kiv
