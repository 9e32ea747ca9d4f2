/*
 * Moves the core keyboard's 32 repeat bytes between the server and an `X11RepeatBits` through a
 * temporary XKB description, freed on return.
 */
#include "platform/x11/keyboard/X11RepeatBits.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "platform/x11/X11Connection.h"
#include "platform/x11/keyboard/X11XkbDesc.h"

namespace kiv {

// Both copies below run over Xlib's whole array, so its size must equal that of `bytes`.
static_assert(XkbPerKeyBitArraySize == 32);

std::optional<X11RepeatBits> readRepeatBits(X11Connection& connection) {
  if (connection.lost()) return std::nullopt;
  X11XkbDesc desc(XkbAllocKeyboard());
  if (!desc || XkbGetControls(connection.display(), XkbPerKeyRepeatMask, desc.get()) != Success ||
      !desc->ctrls)
    return std::nullopt;
  X11RepeatBits bits;
  std::copy(std::begin(desc->ctrls->per_key_repeat), std::end(desc->ctrls->per_key_repeat),
            bits.bytes.begin());
  return bits;
}

void writeRepeatBits(X11Connection& connection, const X11RepeatBits& bits) {
  if (connection.lost()) return;
  X11XkbDesc desc(XkbAllocKeyboard());
  // A fresh description has no controls block, so one is allocated before the bytes are copied in.
  if (!desc || XkbAllocControls(desc.get(), XkbPerKeyRepeatMask) != Success) return;
  std::copy(bits.bytes.begin(), bits.bytes.end(), desc->ctrls->per_key_repeat);
  XkbSetControls(connection.display(), XkbPerKeyRepeatMask, desc.get());
}

}  // namespace kiv
