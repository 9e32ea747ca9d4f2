#pragma once

// The display list of an X11 desktop: its RandR 1.5 monitors, as the displays
// that can be shared and controlled. Shared by capture, input and the session.
//
// A monitor's identifier is its name atom: never 0, and stable for as long as a
// monitor of that name exists (so a display "no longer available" is one whose
// atom is not listed any more). Bounds are the monitor's rectangle in root
// window pixels, which are the global display space's points (scale 1). The
// primary monitor is the main display; without one, the first listed is.
//
// Thread: the thread that opened it (the loop thread); it owns its connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/screen/ScreenCapturePort.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

class X11DisplayList {
 public:
  // Its own connection to `displayName` (empty: DISPLAY). An error sentence when
  // no X server answers or it lacks RandR 1.5.
  static std::variant<std::unique_ptr<X11DisplayList>, std::string> open(
      const std::string& displayName = {});

  // The monitors now; the error sentence when the server went away.
  ScreenDisplayList list();
  // The display with `id`, if it is still listed.
  std::optional<ScreenDisplay> find(std::uint32_t id);

  // The pixel size of the mode the monitor `id` is shown in: the mode of the
  // CRTC driving its first output that has one. Absent when the monitor is
  // not listed or no CRTC with a mode shows it (a monitor without outputs).
  std::optional<std::pair<std::int64_t, std::int64_t>> modeSize(std::uint32_t id);

  // Whether one enabled CRTC scans all of the monitor `id`'s rectangle: only
  // then can the pointer reach every point of it. False when not listed.
  bool isShown(std::uint32_t id);

  // The same reading on any connection, on that connection's thread.
  static ScreenDisplayList listOn(X11Connection& connection);
  // Nothing when the server offers RandR 1.5, else the sentence.
  static std::optional<std::string> checkRandr(X11Connection& connection);

  X11Connection& connection() { return *connection_; }

 private:
  explicit X11DisplayList(std::unique_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<X11Connection> connection_;
};

// Sentences of the X11 screen backend.
inline constexpr const char* kX11ServerLostText =
    "The connection to the X server was lost. Screen sharing needs a running X11 session.";
inline constexpr const char* kX11NoRandrText =
    "The X server does not offer RandR 1.5 monitors, which screen sharing needs to list "
    "displays.";

}  // namespace kiv
