#pragma once

// The display list and screen capture of a real X server wired into a simulated
// platform, as the program wires them: capture streams on their own threads
// whose results come back to the loop by `post`. The display list must outlive
// the platform.

#include <functional>
#include <string>

#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
#include "session/ScreenDisplays.h"
#include "tests/session/SimulatedPlatform.h"

namespace kiv::test {

// A platform of `sim` without its Tailscale interface, whose displays and
// capture are those of the X server `display`.
inline Platform platformCapturing(SimulatedPlatform& sim, X11DisplayList* displays,
                                  const std::string& display) {
  sim.interfaces.erase(sim.interfaces.begin() + 1);  // no Tailscale
  Platform p = sim.platform();
  const LoopPoster poster = sim.loop.poster();
  const auto post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
  p.displays = {[displays] { return listedDisplaysOf(displays->list().displays); },
                [displays] { return mainDisplayID(displays->list().displays); }};
  p.stream.screen = makeX11ScreenCapturePort(nullptr, display, post);
  p.stream.captureEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
  p.stream.displayGeometry = nullptr;
  return p;
}

}  // namespace kiv::test
