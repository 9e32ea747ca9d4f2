/*
 * Fetches the core keyboard's map and frees such descriptions.
 */
#include "platform/x11/keyboard/X11XkbDesc.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kiv {

void X11XkbDescFree::operator()(_XkbDesc* desc) const {
  // With True the mask 0 does not matter: every component goes, and the description itself.
  if (desc) XkbFreeKeyboard(desc, 0, True);
}

X11XkbDesc readKeyboardMap(Display* display) {
  return X11XkbDesc(XkbGetMap(display,
                              XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask |
                                  XkbVirtualModMapMask | XkbKeyActionsMask,
                              XkbUseCoreKbd));
}

}  // namespace kiv
