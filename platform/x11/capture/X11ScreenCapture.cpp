/*
 * Builds the screen port from closures over shared state. The two display queries use one
 * `DisplaySource`, so a reconnection made by either serves both. Streams take only the display
 * name and open their own connection, independent of the list.
 */
#include "platform/x11/capture/X11ScreenCapture.h"

#include "platform/x11/capture/X11CaptureStream.h"

namespace kiv {

namespace {

// The display list, connected again when there was none or its server went away.
struct DisplaySource {
  std::shared_ptr<X11DisplayList> displays;
  std::string displayName;

  ScreenDisplayList list() {
    if (!displays || displays->connection().lost()) {
      // Dropped before the attempt, so a failed open leaves null and the next call tries again.
      displays.reset();
      auto opened = X11DisplayList::open(displayName);
      if (auto* error = std::get_if<std::string>(&opened)) return {{}, *error};
      displays = std::move(std::get<std::unique_ptr<X11DisplayList>>(opened));
    }
    return displays->list();
  }
};

}  // namespace

ScreenCapturePort makeX11ScreenCapturePort(std::shared_ptr<X11DisplayList> displays,
                                           std::string displayName,
                                           std::function<void(std::function<void()>)> post) {
  auto source = std::make_shared<DisplaySource>(DisplaySource{std::move(displays), displayName});
  ScreenCapturePort port;
  port.listDisplays = [source] { return source->list(); };
  // The list is read while the closure is being built, before `post` is called; `done` therefore
  // gets the displays as they were at the request, not at the answer.
  port.shareableDisplays = [source, post](std::function<void(ScreenDisplayList)> done) {
    // Read now, answered later on the loop, like any asynchronous platform call.
    post([list = source->list(), done] { done(list); });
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
