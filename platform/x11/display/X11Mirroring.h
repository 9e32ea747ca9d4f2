#pragma once

// The display configuration on an X server through RandR: which displays are
// online, where they are, which one mirrors which, and changes applied as one
// transaction. A display is a RandR monitor, named by its name atom; an
// output's display mirrors another when its CRTCs scan that display's area,
// with a scaling transform where the sizes differ.
//
// Life: `open` connects and checks RandR 1.5. A configuration is `begin`,
// steps (`configureMirror`, `configureOrigin`), then `complete` or `cancel`.
// `complete` notes every CRTC it will change in the undo record, then applies
// all of them under a server grab; any refused request rolls the CRTCs already
// changed back, so the displays end as they were. CRTCs back in their noted
// state are dropped from the record. Destroying the backend restores CRTCs it
// still has noted.
//
// Coordinates: pixels of the X screen. Thread: the loop thread only.
// Lifetime: `undo` must outlive the backend.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/x11/X11Connection.h"

struct _XRRScreenResources;

namespace kiv {

class X11DisplayUndo;
struct X11WindowHome;
struct X11CrtcState;

struct X11DisplayRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const X11DisplayRect&) const = default;
};

enum class X11DisplayError {
  noServer,  // no X server at the display name
  noRandR,   // the server lacks RandR 1.5 (monitors)
};
std::string description(X11DisplayError error);

class X11Mirroring {
 public:
  static std::variant<std::unique_ptr<X11Mirroring>, X11DisplayError> open(
      const std::string& displayName, X11DisplayUndo& undo);
  ~X11Mirroring();

  // The online displays (monitor name atoms), at most 32, server order.
  std::vector<std::uint32_t> onlineDisplays();
  std::optional<X11DisplayRect> bounds(std::uint32_t display);
  // The display whose area this one's CRTCs scan (the virtual display, else
  // the earliest listed display with the same area); 0 when none.
  std::uint32_t mirrorMaster(std::uint32_t display);
  // The primary output's display, else the first.
  std::uint32_t mainDisplay();

  bool beginConfiguration();
  bool configureMirror(std::uint32_t display, std::uint32_t master);
  bool configureOrigin(std::uint32_t display, std::int32_t x, std::int32_t y);
  bool completeConfiguration();
  void cancelConfiguration();

  // Puts every CRTC this program changed back as first noted, whatever has
  // happened since (another client may have moved, resized or turned off
  // outputs, or shrunk the screen), and gives the screen its noted size, kept
  // as large as the outputs and a live virtual display need. True when every
  // noted CRTC is back.
  bool restoreNoted();

  // Keeps gathered windows' homes in the undo record, so that whoever puts
  // the displays back (the exit, a signal, the crash helper, the next launch)
  // puts the windows back too; an empty list forgets them. False when the
  // record could not be saved.
  bool noteWindowHomes(std::vector<X11WindowHome> homes);

  // Why the last configuration was refused, when the server refused a CRTC:
  // the output and the size it could not show, and how to add that size.
  // Empty after a configuration that went through or failed otherwise.
  const std::string& lastRefusal() const { return refusal_; }

  X11Connection& connection() { return *connection_; }

 private:
  struct Step {
    std::uint32_t display;
    bool isMirror;
    std::uint32_t master;
    std::int32_t x, y;
  };
  X11Mirroring(std::unique_ptr<X11Connection> connection, X11DisplayUndo& undo);
  bool apply(const std::vector<Step>& steps);
  std::string describeRefusal(_XRRScreenResources* resources, const X11CrtcState& target);

  std::unique_ptr<X11Connection> connection_;
  X11DisplayUndo& undo_;
  std::optional<std::vector<Step>> pending_;
  std::string refusal_;
};

}  // namespace kiv
