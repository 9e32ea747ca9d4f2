#pragma once

// The screen port of an X11 desktop: the display list of an X11DisplayList and
// capture streams of X11CaptureStream, each stream with its own connection to
// the same server.
//
// Thread: the loop thread, as the port requires; `post` runs work there.
// The display list must outlive the port.

#include <functional>
#include <memory>
#include <string>

#include "platform/screen/ScreenCapturePort.h"
#include "platform/x11/X11DisplayList.h"

namespace kiv {

ScreenCapturePort makeX11ScreenCapturePort(std::shared_ptr<X11DisplayList> displays,
                                           std::string displayName,
                                           std::function<void(std::function<void()>)> post);

}  // namespace kiv
