/*
 * Builds a screen port whose functions forward to a shared display list and to the capture stream
 * factory. Both listing functions read the same list; one returns it directly, the other delivers
 * it through `post`.
 */
#include "platform/x11/X11ScreenCapture.h"

#include "platform/x11/X11CaptureStream.h"

namespace kiv {

// The functions hold the list by shared pointer and the name and `post` by copy, so they need
// nothing from the caller's scope afterwards.
ScreenCapturePort makeX11ScreenCapturePort(std::shared_ptr<X11DisplayList> displays,
                                           std::string displayName,
                                           std::function<void(std::function<void()>)> post) {
  ScreenCapturePort port;
  port.listDisplays = [displays] { return displays->list(); };
  port.shareableDisplays = [displays, post](std::function<void(ScreenDisplayList)> done) {
    // Read now, answered later on the loop, like any asynchronous platform call.
    post([list = displays->list(), done] { done(list); });
  };
  port.makeStream = [displayName, post](const ScreenDisplay& display,
                                        const ScreenStreamConfiguration& configuration,
                                        TaskQueue captureQueue, ScreenStreamSink sink) {
    return X11CaptureStream::make(displayName, display, configuration, std::move(captureQueue),
                                  std::move(sink), post);
  };
  return port;
}

}  // namespace kiv
