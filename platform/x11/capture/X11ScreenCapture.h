#pragma once

// The screen port of an X11 desktop: the display list of an X11DisplayList and
// capture streams of X11CaptureStream, each stream with its own connection to
// the same server.
//
// Without a server (none at launch, or it went away) the port still works: the
// display list answers with the error sentence, and the next call tries to
// connect again, so capture starts once a server is there.
//
// Thread: the loop thread, as the port requires; `post` runs work there.

#include <functional>
#include <memory>
#include <string>

#include "platform/screen/ScreenCapturePort.h"
#include "platform/x11/display/X11DisplayList.h"

namespace kiv {

// `displays` may be null: it is opened on first use.
ScreenCapturePort makeX11ScreenCapturePort(std::shared_ptr<X11DisplayList> displays,
                                           std::string displayName,
                                           std::function<void(std::function<void()>)> post);

}  // namespace kiv
