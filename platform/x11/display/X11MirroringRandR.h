#pragma once

// Internal to platform/x11 (.cpp files only: it brings in Xlib and RandR):
// owning types for RandR replies and the CRTC, gamma, monitor and screen-size
// operations shared by the mirroring, gamma, virtual-monitor and undo code.
//
// Display identifiers are RandR monitor name atoms: an output's automatic
// monitor is named after the output, the virtual display is the monitor named
// "Pivra Display".

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Mirroring.h"

namespace kiv::randr {

inline constexpr const char* kVirtualMonitorName = "Pivra Display";
inline constexpr std::size_t kMaxDisplays = 32;

struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesFree>;

struct Monitor {
  Atom name = 0;
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0, mmWidth = 0, mmHeight = 0;
  std::vector<RROutput> outputs;
};

// A new connection to `displayName` whose server speaks RandR 1.5.
std::variant<std::unique_ptr<X11Connection>, X11DisplayError> openRandR15(
    const std::string& displayName);

Resources resources(Display* display);
// The active monitors in the server's order (at most 32); empty on error.
std::vector<Monitor> monitors(X11Connection& connection);
std::optional<Monitor> monitor(X11Connection& connection, Atom name);
// The CRTCs that drive the monitor's outputs (each once, only those in use).
std::vector<RRCrtc> crtcsOf(X11Connection& connection, XRRScreenResources* resources,
                            const Monitor& monitor);
std::optional<std::string> outputName(X11Connection& connection, XRRScreenResources* resources,
                                      RROutput output);

std::optional<X11CrtcState> readCrtc(X11Connection& connection, XRRScreenResources* resources,
                                     RRCrtc crtc);
// The CRTC's mode size in pixels as scanned out (rotation taken into account).
std::optional<std::pair<int, int>> modeSize(XRRScreenResources* resources,
                                            const X11CrtcState& state);
// A mode of `width` × `height` pixels as scanned out with `rotation` that every
// one of `outputs` offers (the first such in the first output's list), if any.
std::optional<std::uint32_t> modeOfSize(X11Connection& connection, XRRScreenResources* resources,
                                        const std::vector<std::uint32_t>& outputs, int width,
                                        int height, std::uint16_t rotation);
// Sets the transform (only when it differs from `current`, since some drivers
// support none) and then the configuration. False on any request error.
bool applyCrtc(X11Connection& connection, XRRScreenResources* resources, RRCrtc crtc,
               const X11CrtcState& target, const X11CrtcState& current);

// The screen size as the server has it now (one round trip: Xlib's copy
// follows only the notifications this connection has read, and another
// client may have changed the size since). Millimetres scale with the pixels.
X11ScreenSize screenSize(X11Connection& connection);
bool setScreenSize(X11Connection& connection, const X11ScreenSize& size);
// The right and bottom edges of the area the enabled CRTCs scan.
std::pair<int, int> crtcExtent(X11Connection& connection, XRRScreenResources* resources);
// The area a CRTC in `state` scans, from its mode and transform; none when off.
std::optional<X11DisplayRect> scannedArea(XRRScreenResources* resources, const X11CrtcState& state);
// Puts every CRTC of `originals` (by CRTC id) back in its noted state. The
// screen is enlarged first where a noted CRTC would lie beyond it (another
// client may have shrunk it meanwhile). Returns the ids now as noted. Call
// under a server grab.
std::vector<std::uint32_t> putBackCrtcs(X11Connection& connection,
                                        const std::map<std::uint32_t, X11CrtcState>& originals);

// The CRTC's ramp, in one round trip; absent when the server has none or
// refused.
std::optional<X11GammaRamp> readGamma(X11Connection& connection, RRCrtc crtc);
// Sets the CRTC's ramp when it has the CRTC's own ramp size (asked of the
// server); true when the server took it.
bool setGamma(X11Connection& connection, RRCrtc crtc, const X11GammaRamp& ramp);
// The same for a ramp whose size the caller already knows to be the CRTC's (a
// ramp read from it): no question first.
bool writeGamma(X11Connection& connection, RRCrtc crtc, const X11GammaRamp& ramp);

// The X server instance the undo record is about: the display name and the
// server's token (see `serverToken`), "<name> <token>".
std::string displayName(X11Connection& connection);
// A random text of 32 hexadecimal digits kept on the root window
// (`_PIVRA_SERVER_TOKEN`), made by the first client that asks: it lives
// exactly as long as this X server, so a record made on an earlier server of
// the same display name is told apart. None when it can be neither read nor made.
inline constexpr const char* kServerTokenProperty = "_PIVRA_SERVER_TOKEN";
std::optional<std::string> serverToken(X11Connection& connection);

// Grabs the server for the scope so a multi-step change is seen as one.
class ServerGrab {
 public:
  explicit ServerGrab(X11Connection& connection);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  X11Connection& connection_;
};

}  // namespace kiv::randr
