#pragma once

// Darkening on an X server: each display's CRTC gamma ramps (set to black at
// their full size) and its outputs' "Backlight" property where the driver has
// one. Displays are RandR monitors, named by their name atoms.
//
// Life: `open` connects and checks RandR 1.5. Before the first change to a
// CRTC's ramp or an output's backlight, the original is noted in the undo
// record (and the change is skipped when that fails). `restoreColors` sets
// every noted ramp back exactly and drops the notes; a backlight set above 0
// is the darkener's own restore, so its note is dropped then. Destroying the
// backend restores the noted ramps and backlights.
//
// Requests: the displays (RandR monitors), their outputs and CRTCs are read
// once and kept until a RandR notice (a screen, CRTC or output change by anyone)
// arrives on the backend's connection; the notices are looked for without a
// round trip at each call. So a darkness update costs one ramp read per CRTC
// it looks at, and a ramp changed to black two more requests (the ramp and
// its confirmation), besides the undo note.
//
// Units: brightness 0…1 of the backlight's range; gamma samples 0…65535.
// Thread: the loop thread only. Lifetime: `undo` must outlive the backend.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11Mirroring.h"

namespace kiv {

class X11DisplayUndo;

class X11Gamma {
 public:
  static std::variant<std::unique_ptr<X11Gamma>, X11DisplayError> open(
      const std::string& displayName, X11DisplayUndo& undo);
  ~X11Gamma();

  std::vector<std::uint32_t> onlineDisplays();
  // The display's first output name: stable across runs and restarts.
  std::optional<std::string> displayKey(std::uint32_t display);
  std::optional<float> brightness(std::uint32_t display);
  void setBrightness(std::uint32_t display, float value);
  bool isBlack(std::uint32_t display);
  // True when every CRTC of the display now has a black ramp whose original
  // is noted for undoing (false for a display no CRTC shows).
  bool showBlack(std::uint32_t display);
  void restoreColors();

  X11Connection& connection() { return *connection_; }

 private:
  X11Gamma(std::unique_ptr<X11Connection> connection, X11DisplayUndo& undo);

  // What the displays are made of, as last read (defined in the .cpp file).
  struct Layout;
  // The layout, read again when a RandR notice arrived since the last read.
  const Layout& layout();
  // The server instance the undo record names (read once: it lives as long
  // as the server, and so as long as this connection).
  const std::string& serverName();
  // The "Backlight" property's atom, 0 when the server has none (its drivers
  // make it when they start).
  unsigned long backlightAtom();

  std::unique_ptr<X11Connection> connection_;
  X11DisplayUndo& undo_;
  std::unique_ptr<Layout> layout_;
  std::optional<std::string> serverName_;
  std::optional<unsigned long> backlightAtom_;
};

}  // namespace kiv
