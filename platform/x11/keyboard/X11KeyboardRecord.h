#pragma once

// The keyboard record: what the input backend changed on the X server's
// keyboard and pointer (keycodes it bound to symbols, keys whose automatic
// repeat it turned off, keys and buttons it holds down), kept in a property of
// the root window so that whoever comes next can put it back: the program
// itself at teardown, the next launch, or the crash helper when the program
// was killed. The server keeps the property exactly as long as the changes it
// describes (both go with a server reset).
//
// Property "_PIVRA_COMPANION_KEYBOARD" on the root window, type CARDINAL,
// format 32: the magic 0x50564b42, the version (1, or 2 with the two words that
// follow), the writer's process id, in version 2 the buttons held down (bit
// n for button n, 1 to 7) and the keymap's print (`keymapPrint`, over every
// key not bound), then one entry per keycode: keycode, flags (bit 0:
// a symbol is bound on it, bit 1: its repeat was turned off, bit 2: its repeat
// was on before, bit 3: it carried symbols of the layout before, bit 4: it is
// held down), the bound symbol, and for a key bound over the layout's symbols
// (written by earlier versions) those symbols: group info, width, four
// key-type indexes, the number of symbols (at most 256) and the symbols.
// Anyone on the display can write the property, so its reader checks every
// length and value.
//
// A bound key is noted once, with the first symbol bound on it; binding it
// again to another symbol does not rewrite the record (each write reaches
// every client of the display). Whoever restores it therefore accepts a key
// that carries the noted symbol, or one that carries a binding of the
// writer's own shape (one group, two levels of the alphabetic type) while the
// rest of the keymap is still the one the writer knew (same print): nobody
// loaded another keymap since.
//
// Thread: the connection's thread. The connection must outlive the record.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

struct _XkbDesc;

namespace kiv {

class X11Connection;

// The symbols a key carries in XKB's terms: one key-type index per group, the
// group count and out-of-range rule (XKB's group info), the width (levels per
// group) and width × groups symbols.
struct X11KeySymbols {
  std::uint8_t groupInfo = 0;
  std::uint8_t width = 0;
  std::array<std::uint8_t, 4> types = {};
  std::vector<std::uint32_t> syms;
  bool operator==(const X11KeySymbols&) const = default;
};

struct X11KeyRecordEntry {
  std::optional<std::uint32_t> bound;     // the symbol bound on the key
  std::optional<bool> repeatWas;          // its repeat bit before it was turned off
  std::optional<X11KeySymbols> lentFrom;  // what it carried before it was lent
  bool held = false;                      // held down
  bool empty() const { return !bound && !repeatWas && !held; }
  bool operator==(const X11KeyRecordEntry&) const = default;
};

struct X11KeyboardRecordData {
  std::int64_t writer = 0;
  std::uint8_t heldButtons = 0;   // bit n: button n is held down
  std::uint32_t keymapPrint = 0;  // `keymapPrint` of the keymap the writer knew
  std::map<std::uint8_t, X11KeyRecordEntry> keys;
  bool operator==(const X11KeyboardRecordData&) const = default;
};

std::vector<std::uint32_t> serializeKeyboardRecord(const X11KeyboardRecordData& record);
// None when the words are no record of this format (or hold a bad value).
std::optional<X11KeyboardRecordData> parseKeyboardRecord(std::span<const std::uint32_t> words);

class X11KeyboardRecord {
 public:
  // Names this process as the writer. One round trip (the property's name).
  explicit X11KeyboardRecord(X11Connection& connection);
  X11KeyboardRecordData& data() { return data_; }
  // Writes the record to the server (no round trip); an empty one removes it.
  void save();

 private:
  X11Connection& connection_;
  unsigned long atom_ = 0;
  X11KeyboardRecordData data_;
};

// Puts the symbols of one key in place through XKB: the key's map is
// replaced by `symbols` (no round trip; errors come back later).
void setKeySymbols(X11Connection& connection, std::uint8_t keycode, const X11KeySymbols& symbols);
// What a key carries now (one round trip); none when it cannot be read.
std::optional<X11KeySymbols> keySymbols(X11Connection& connection, std::uint8_t keycode);
// What a key carries in a keyboard map already read (XKB's XkbDescRec, with its
// key symbols); none when the map has no such key.
std::optional<X11KeySymbols> keySymbolsIn(const _XkbDesc& desc, std::uint8_t keycode);
// A print of a keyboard map's key symbols (FNV-1a over every key's groups,
// width, types and symbols), leaving out the keys `bound` names: equal prints
// mean, but for a collision, the same keymap around those keys.
std::uint32_t keymapPrint(const _XkbDesc& desc, const std::function<bool(std::uint8_t)>& bound);
// Whether a key carries a binding of the input backend's own shape: one group
// of two levels of the alphabetic type.
bool boundByBackend(const X11KeySymbols& symbols);

// Puts back what a record on the server describes, when `mayRestore(writer)`
// says the writer's changes are to be undone: every key and button held down
// is let up (through XTest), a keycode that still carries the symbol bound on
// it carries again what it carried before (nothing, or the layout's symbols),
// and every repeat bit turned off is set back. The property is removed.
// Returns false when there was nothing to do.
bool restoreKeyboardRecord(X11Connection& connection,
                           const std::function<bool(std::int64_t writer)>& mayRestore);

}  // namespace kiv
