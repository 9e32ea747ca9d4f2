/*
 * Judges a raw X event by its bytes alone: each key range it reports as changed is checked against
 * the atomic flags, and whatever cannot be matched counts as a foreign change.
 */
#include "platform/x11/keyboard/LentKeycodes.h"

#include <X11/X.h>
#include <X11/XKBlib.h>

namespace kiv {

bool LentKeycodes::contains(int first, int count) const {
  if (count <= 0) return true;
  // Two wire bytes can add up to 510, past the 256 flags; such a range is refused before indexing.
  if (first < 0 || first + count > static_cast<int>(lent_.size())) return false;
  for (int keycode = first; keycode < first + count; ++keycode) {
    if (!lent_[keycode].load(std::memory_order_relaxed)) return false;
  }
  return true;
}

bool LentKeycodes::onlyLentKeysChanged(const void* wireEvent) const {
  // Offsets of the protocol's wire form: MappingNotify (request, first keycode,
  // count at 4, 5, 6) and XkbMapNotify (its key ranges from 16 on).
  const auto* bytes = static_cast<const std::uint8_t*>(wireEvent);
  // The top bit only marks an event sent by a client (SendEvent), so it is masked off.
  const int type = bytes[0] & 0x7f;
  if (type == MappingNotify) return bytes[4] == MappingKeyboard && contains(bytes[5], bytes[6]);
  const int base = xkbEventBase();
  // XKB events share one event number; byte 1 tells them apart.
  if (base < 0 || type != base || bytes[1] != XkbMapNotify) return false;
  const unsigned changed = bytes[10] | (bytes[11] << 8);
  if (changed & (XkbKeyTypesMask | XkbVirtualModsMask)) return false;
  const struct {
    unsigned mask;
    int offset;
  } ranges[] = {{XkbKeySymsMask, 16},      {XkbKeyActionsMask, 18},
                {XkbKeyBehaviorsMask, 20}, {XkbExplicitComponentsMask, 22},
                {XkbModifierMapMask, 24},  {XkbVirtualModMapMask, 26}};
  bool any = false;
  for (const auto& range : ranges) {
    if (!(changed & range.mask)) continue;
    if (!contains(bytes[range.offset], bytes[range.offset + 1])) return false;
    any = true;
  }
  // With none of the six parts flagged, nothing ties the notice to listed keys.
  return any;
}

}  // namespace kiv
