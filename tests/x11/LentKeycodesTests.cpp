// Which keymap notices touch lent keycodes only, on the events' wire form.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/x11/keyboard/LentKeycodes.h"

namespace kiv {
namespace {

constexpr int kXkbBase = 85;

using Wire = std::array<std::uint8_t, 32>;

// Core MappingNotify: request (0 modifiers, 1 keyboard, 2 pointer), first keycode, count.
Wire mappingNotify(std::uint8_t request, std::uint8_t first, std::uint8_t count) {
  Wire w{};
  w[0] = 34;
  w[4] = request;
  w[5] = first;
  w[6] = count;
  return w;
}

// XKB map notice: what changed, then the key symbols' and the modifier map's ranges.
Wire xkbMapNotify(std::uint16_t changed, std::uint8_t firstSym, std::uint8_t symCount,
                  std::uint8_t firstModMap = 0, std::uint8_t modMapCount = 0) {
  Wire w{};
  w[0] = kXkbBase | 0x80;  // sent with the "from SendEvent" bit: the same notice
  w[1] = 1;                // XkbMapNotify
  w[10] = changed & 0xff;
  w[11] = changed >> 8;
  w[16] = firstSym;
  w[17] = symCount;
  w[24] = firstModMap;
  w[25] = modMapCount;
  return w;
}

TEST(LentKeycodes, OnlyNoticesWithinLentKeysPassBy) {
  LentKeycodes lent;
  lent.setXkbEventBase(kXkbBase);
  lent.add(200);
  lent.add(201);
  constexpr std::uint16_t types = 1 << 0, syms = 1 << 1, modMap = 1 << 2, vmods = 1 << 6;
  const struct {
    std::string name;
    Wire event;
    bool onlyLent;
  } cases[] = {
      {"core: a lent key", mappingNotify(1, 200, 1), true},
      {"core: two lent keys", mappingNotify(1, 200, 2), true},
      {"core: a range reaching past them", mappingNotify(1, 200, 3), false},
      {"core: a layout key", mappingNotify(1, 38, 1), false},
      {"core: the modifiers", mappingNotify(0, 0, 0), false},
      {"core: the pointer", mappingNotify(2, 0, 0), false},
      {"xkb: a lent key's symbols", xkbMapNotify(syms, 201, 1), true},
      {"xkb: symbols and modifier map of lent keys", xkbMapNotify(syms | modMap, 200, 2, 200, 1),
       true},
      {"xkb: a layout key's modifier map", xkbMapNotify(syms | modMap, 200, 1, 50, 1), false},
      {"xkb: key types change for every key", xkbMapNotify(types | syms, 200, 1), false},
      {"xkb: virtual modifiers", xkbMapNotify(vmods | syms, 200, 1), false},
      {"xkb: nothing named", xkbMapNotify(0, 0, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lent.onlyLentKeysChanged(c.event.data()), c.onlyLent) << c.name;
  }
  // Another extension's event with the same second byte is no keymap notice.
  Wire other = xkbMapNotify(syms, 200, 1);
  other[0] = kXkbBase + 1;
  EXPECT_FALSE(lent.onlyLentKeysChanged(other.data()));
  // A keycode that a loaded keymap gave a meaning leaves the list.
  lent.remove(201);
  EXPECT_FALSE(lent.onlyLentKeysChanged(mappingNotify(1, 200, 2).data()));
  // Without the XKB event number no XKB notice is recognised.
  LentKeycodes unknown;
  unknown.add(200);
  EXPECT_FALSE(unknown.onlyLentKeysChanged(xkbMapNotify(syms, 200, 1).data()));
}

}  // namespace
}  // namespace kiv
