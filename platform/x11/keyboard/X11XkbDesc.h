#pragma once

// An XKB keyboard description (Xlib's XkbDescRec) owned by a unique_ptr, and
// the read of the map that the typing code uses. Xlib's headers stay out.

#include <memory>

struct _XDisplay;
struct _XkbDesc;

namespace kiv {

struct X11XkbDescFree {
  void operator()(_XkbDesc* desc) const;
};
using X11XkbDesc = std::unique_ptr<_XkbDesc, X11XkbDescFree>;

// The parts of the core keyboard's map the typing code uses: key types,
// symbols, modifier and virtual-modifier maps, key actions (one round trip).
X11XkbDesc readKeyboardMap(_XDisplay* display);

}  // namespace kiv
