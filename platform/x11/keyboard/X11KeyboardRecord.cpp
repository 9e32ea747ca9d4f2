/*
 * Keeps a note, in a property on the root window, of what a process changed on the shared
 * keyboard, and undoes it from that note. `save` drops entries that note nothing, turns the rest
 * into 32-bit words and replaces the property, or deletes it when nothing is left.
 * `restoreKeyboardRecord` goes the other way: it reads and parses the words, asks the caller about
 * the writer, deletes the property, and only then releases keys and buttons, resets repeat and
 * puts back symbols. The key symbol helpers and the keymap print below let it tell a binding still
 * in place from a keymap loaded since.
 */
#include "platform/x11/keyboard/X11KeyboardRecord.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <memory>

#include "platform/x11/X11Connection.h"
#include "platform/x11/keyboard/X11RepeatBits.h"
#include "platform/x11/keyboard/X11XkbDesc.h"

namespace kiv {

namespace {

constexpr std::uint32_t kMagic = 0x50564b42;
// The version written. The parser also takes version 1, whose header ends after the writer,
// without the button mask and the keymap print.
constexpr std::uint32_t kVersion = 2;
constexpr const char* kPropertyName = "_PIVRA_COMPANION_KEYBOARD";
// kRepeatOff says that a repeat setting was noted at all, and kRepeatWasOn gives its value. A
// held, bound key whose repeat was on has 16 + 1 + 2 + 4 = 23.
constexpr std::uint32_t kBound = 1, kRepeatOff = 2, kRepeatWasOn = 4, kLent = 8, kHeld = 16;
// 255 keycodes, each at most 3 + 9 + 256 words, and the header.
constexpr long kMaxWords = 5 + 256 * (3 + 9 + 256);

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
// A key's symbols are whole when their count is width × groups (at most 4 × 64).
bool wellFormed(const X11KeySymbols& s) {
  // The group count is the low four bits of groupInfo, so it can be as high as 15 and needs its
  // own check. Two groups of width 4 need 8 symbols; no groups need an empty list.
  const unsigned groups = XkbNumGroups(s.groupInfo);
  if (groups > 4 || s.width > 64) return false;
  return s.syms.size() == groups * s.width;
}

}  // namespace

// After the header each key takes three words (keycode, flags, bound keysym); a lent key adds its
// group info, width, types, symbol count and symbols. Keycode 200 bound to 0x61, with nothing else
// noted, is 200, 1, 0x61.
std::vector<std::uint32_t> serializeKeyboardRecord(const X11KeyboardRecordData& record) {
  std::vector<std::uint32_t> words = {kMagic, kVersion, static_cast<std::uint32_t>(record.writer),
                                      record.heldButtons, record.keymapPrint};
  for (const auto& [keycode, entry] : record.keys) {
    // The parser refuses a whole record over one empty entry, so none may be written.
    if (entry.empty()) continue;
    std::uint32_t flags = entry.held ? kHeld : 0;
    if (entry.bound) flags |= kBound;
    if (entry.repeatWas) flags |= kRepeatOff | (*entry.repeatWas ? kRepeatWasOn : 0);
    if (entry.bound && entry.lentFrom) flags |= kLent;
    words.push_back(keycode);
    words.push_back(flags);
    // Written even for an unbound key, to keep the fixed part at three words; kBound, not a zero
    // here, tells whether it counts.
    words.push_back(entry.bound.value_or(0));
    if (flags & kLent) {
      const auto& s = *entry.lentFrom;
      words.push_back(s.groupInfo);
      words.push_back(s.width);
      for (auto type : s.types) words.push_back(type);
      words.push_back(static_cast<std::uint32_t>(s.syms.size()));
      words.insert(words.end(), s.syms.begin(), s.syms.end());
    }
  }
  return words;
}

// All or nothing: a truncated, out-of-range or inconsistent word rejects the whole record, so a
// caller never acts on part of one.
std::optional<X11KeyboardRecordData> parseKeyboardRecord(std::span<const std::uint32_t> words) {
  if (words.size() < 3 || words[0] != kMagic || (words[1] != 1 && words[1] != kVersion))
    return std::nullopt;
  X11KeyboardRecordData record;
  record.writer = words[2];
  std::size_t i = 3;
  if (words[1] >= 2) {
    // Button n is bit n, so bit 0 can't be set; button 3 held is 0x08.
    if (words.size() < 5 || words[3] > 0xff || (words[3] & 1)) return std::nullopt;
    record.heldButtons = static_cast<std::uint8_t>(words[3]);
    record.keymapPrint = words[4];
    i = 5;
  }
  auto take = [&](std::uint32_t& out) {
    if (i >= words.size()) return false;
    out = words[i++];
    return true;
  };
  while (i < words.size()) {
    std::uint32_t keycode = 0, flags = 0, keysym = 0;
    if (!take(keycode) || !take(flags) || !take(keysym)) return std::nullopt;
    // 0x1f is the sum of the five flags. A repeated keycode is refused rather than letting the
    // later entry win.
    if (keycode < 8 || keycode > 255 || (flags & ~0x1fu) || record.keys.count(keycode))
      return std::nullopt;
    X11KeyRecordEntry entry;
    entry.held = (flags & kHeld) != 0;
    if (flags & kBound) entry.bound = keysym;
    if (flags & kRepeatOff) entry.repeatWas = (flags & kRepeatWasOn) != 0;
    if (flags & kLent) {
      if (!(flags & kBound)) return std::nullopt;
      X11KeySymbols s;
      std::uint32_t groupInfo = 0, width = 0, count = 0;
      if (!take(groupInfo) || !take(width)) return std::nullopt;
      for (auto& type : s.types) {
        std::uint32_t t = 0;
        if (!take(t) || t > 255) return std::nullopt;
        type = static_cast<std::uint8_t>(t);
      }
      // Checked before the casts to eight bits, where 256 would turn into 0.
      if (!take(count) || groupInfo > 255 || width > 255 || count > 256) return std::nullopt;
      // `i` never passes the size, so this difference can't wrap below zero.
      if (words.size() - i < count) return std::nullopt;
      s.groupInfo = static_cast<std::uint8_t>(groupInfo);
      s.width = static_cast<std::uint8_t>(width);
      s.syms.assign(words.begin() + static_cast<std::ptrdiff_t>(i),
                    words.begin() + static_cast<std::ptrdiff_t>(i + count));
      i += count;
      if (!wellFormed(s)) return std::nullopt;
      entry.lentFrom = std::move(s);
    }
    if (entry.empty()) return std::nullopt;
    record.keys[static_cast<std::uint8_t>(keycode)] = std::move(entry);
  }
  return record;
}

X11KeyboardRecord::X11KeyboardRecord(X11Connection& connection) : connection_(connection) {
  data_.writer = getpid();
  // False creates the atom when the server lacks it; on a lost connection `save` then has nothing
  // to do.
  if (!connection_.lost()) atom_ = XInternAtom(connection_.display(), kPropertyName, False);
}

void X11KeyboardRecord::save() {
  if (connection_.lost() || !atom_) return;
  Display* d = connection_.display();
  std::erase_if(data_.keys, [](const auto& item) { return item.second.empty(); });
  // With nothing to undo the property goes away, so its presence means that some change is still
  // noted.
  if (data_.keys.empty() && !data_.heldButtons) {
    XDeleteProperty(d, DefaultRootWindow(d), atom_);
    return;
  }
  const auto words = serializeKeyboardRecord(data_);
  // Format 32 travels as longs on the client side.
  std::vector<long> longs(words.begin(), words.end());
  XChangeProperty(d, DefaultRootWindow(d), atom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(longs.data()),
                  static_cast<int>(longs.size()));
}

// Replaces all symbols of one key. It does nothing for a malformed set or a keycode outside the
// server's range, and reports no outcome: a refusal by the server comes later as an X error.
void setKeySymbols(X11Connection& connection, std::uint8_t keycode, const X11KeySymbols& symbols) {
  if (connection.lost() || !wellFormed(symbols)) return;
  Display* d = connection.display();
  int minKeycode = 8, maxKeycode = 255;
  XDisplayKeycodes(d, &minKeycode, &maxKeycode);
  if (keycode < minKeycode || keycode > maxKeycode) return;
  if (symbols.syms.empty()) {
    KeySym nothing = NoSymbol;
    // A single NoSymbol is the core protocol's way to leave a key with no symbols.
    XChangeKeyboardMapping(d, keycode, 1, &nothing, 1);
    return;
  }
  X11XkbDesc xkb(XkbAllocKeyboard());
  if (!xkb) return;
  xkb->dpy = d;
  xkb->device_spec = XkbUseCoreKbd;
  // The key range must be set before the client map is allocated, which is checked and sized by
  // it.
  xkb->min_key_code = static_cast<KeyCode>(minKeycode);
  xkb->max_key_code = static_cast<KeyCode>(maxKeycode);
  if (XkbAllocClientMap(xkb.get(), XkbKeySymsMask, 0) != Success) return;
  XkbSymMapPtr map = &xkb->map->key_sym_map[keycode];
  for (int g = 0; g < XkbNumKbdGroups; ++g) map->kt_index[g] = symbols.types[g];
  map->group_info = symbols.groupInfo;
  map->width = symbols.width;
  if (!symbols.syms.empty()) {
    KeySym* syms = XkbResizeKeySyms(xkb.get(), keycode, static_cast<int>(symbols.syms.size()));
    if (!syms) return;
    for (std::size_t i = 0; i < symbols.syms.size(); ++i) syms[i] = symbols.syms[i];
  }
  // The local description is blank except for this key. Limiting the change to one key keeps those
  // blanks from reaching the server.
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = keycode;
  changes.num_key_syms = 1;
  XkbChangeMap(d, xkb.get(), &changes);
}

// Fetches the symbols of the whole keyboard for one key; for several keys, read the map once and
// use `keySymbolsIn`.
std::optional<X11KeySymbols> keySymbols(X11Connection& connection, std::uint8_t keycode) {
  if (connection.lost()) return std::nullopt;
  Display* d = connection.display();
  X11XkbDesc xkb(XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb) return std::nullopt;
  auto s = keySymbolsIn(*xkb, keycode);
  if (!s || !wellFormed(*s)) return std::nullopt;
  return s;
}

// Works on the given description without asking the server. No value means the keycode is outside
// it; an empty symbol list means the key carries nothing.
std::optional<X11KeySymbols> keySymbolsIn(const XkbDescRec& desc, std::uint8_t keycode) {
  if (!desc.map || keycode < desc.min_key_code || keycode > desc.max_key_code) return std::nullopt;
  const XkbSymMapRec& map = desc.map->key_sym_map[keycode];
  X11KeySymbols s;
  s.groupInfo = map.group_info;
  s.width = map.width;
  for (int g = 0; g < XkbNumKbdGroups; ++g) s.types[g] = map.kt_index[g];
  const int n = XkbKeyNumSyms(&desc, keycode);
  const KeySym* syms = XkbKeySymsPtr(&desc, keycode);
  for (int i = 0; i < n; ++i) s.syms.push_back(static_cast<std::uint32_t>(syms[i]));
  return s;
}

// A 32-bit FNV-1a hash over the keys that `bound` does not name. Those are skipped entirely,
// keycode included, so rebinding one leaves the print as it was, while adding a key to the bound
// set changes it.
std::uint32_t keymapPrint(const XkbDescRec& desc, const std::function<bool(std::uint8_t)>& bound) {
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::uint32_t word) {
    // Low byte first by shifting, so the result doesn't depend on the machine's byte order.
    for (int i = 0; i < 4; ++i) {
      hash ^= (word >> (8 * i)) & 0xff;
      hash *= 16777619u;
    }
  };
  for (int k = desc.min_key_code; k <= desc.max_key_code; ++k) {
    const auto keycode = static_cast<std::uint8_t>(k);
    if (bound(keycode)) continue;
    const auto symbols = keySymbolsIn(desc, keycode);
    if (!symbols) continue;
    mix(keycode);
    mix(symbols->groupInfo);
    mix(symbols->width);
    for (auto type : symbols->types) mix(type);
    for (auto symbol : symbols->syms) mix(symbol);
  }
  return hash;
}

// Recognises only the shape of a binding: one group, two filled levels, alphabetic type. An
// ordinary a/A key of a one-group layout matches too, so the caller needs further evidence.
bool boundByBackend(const X11KeySymbols& symbols) {
  return XkbNumGroups(symbols.groupInfo) == 1 && symbols.width == 2 &&
         symbols.types[0] == XkbAlphabeticIndex && symbols.syms.size() == 2 &&
         symbols.syms[0] != NoSymbol && symbols.syms[1] != NoSymbol;
}

// True means a readable record was accepted and worked through, not that each key was changed.
// When `mayRestore` refuses the writer, the property stays; an unreadable one is deleted without
// asking.
bool restoreKeyboardRecord(X11Connection& connection,
                           const std::function<bool(std::int64_t writer)>& mayRestore) {
  if (connection.lost()) return false;
  Display* d = connection.display();
  // True only looks the name up: if no client ever created the atom, there can be no record.
  const Atom atom = XInternAtom(d, kPropertyName, True);
  if (atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, kMaxWords, False, XA_CARDINAL, &type,
                         &format, &count, &after, &raw) != Success)
    return false;
  std::unique_ptr<unsigned char, XFreeDeleter> owned(raw);
  std::optional<X11KeyboardRecordData> record;
  // Bytes left over mean the property is longer than the largest record, so it is not parsed.
  if (type == XA_CARDINAL && format == 32 && after == 0 && raw) {
    const auto* longs = reinterpret_cast<const long*>(raw);
    std::vector<std::uint32_t> words;
    for (unsigned long i = 0; i < count; ++i) words.push_back(static_cast<std::uint32_t>(longs[i]));
    record = parseKeyboardRecord(words);
  }
  // Unreadable: not ours to keep either.
  if (record && !mayRestore(record->writer)) return false;
  // Deleted before anything is undone, so a later call doesn't replay the same record.
  XDeleteProperty(d, DefaultRootWindow(d), atom);
  if (!record) {
    XSync(d, False);
    return false;
  }
  X11Connection::ErrorTrap trap(connection);
  // Whatever the writer held down comes up (XTest's devices are shared by
  // every client; a key or button that is no longer down is left as it is).
  int xtestEvent = 0, xtestError = 0, xtestMajor = 0, xtestMinor = 0;
  if (XTestQueryExtension(d, &xtestEvent, &xtestError, &xtestMajor, &xtestMinor)) {
    for (const auto& [keycode, entry] : record->keys)
      if (entry.held) XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    for (unsigned button = 1; button <= 7; ++button)
      if (record->heldButtons & (1u << button)) XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  if (auto bits = readRepeatBits(connection)) {
    const auto before = *bits;
    for (const auto& [keycode, entry] : record->keys)
      if (entry.repeatWas) bits->set(keycode, *entry.repeatWas);
    if (*bits != before) writeRepeatBits(connection, *bits);
  }
  // Only what still carries what was bound (the noted symbol, or a binding of
  // ours on a keymap nobody replaced since): a keymap loaded since owns the rest.
  X11XkbDesc map(XkbGetMap(d, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd));
  if (map) {
    const auto& keys = record->keys;
    // Leaves out the keys noted as bound, so that the two prints compare only the keymap around
    // them.
    const bool sameKeymap = keymapPrint(*map, [&keys](std::uint8_t keycode) {
                              auto it = keys.find(keycode);
                              return it != keys.end() && it->second.bound;
                            }) == record->keymapPrint;
    for (const auto& [keycode, entry] : record->keys) {
      if (!entry.bound) continue;
      const auto now = keySymbolsIn(*map, keycode);
      if (!now || now->syms.empty()) continue;
      // A key whose first symbol differs from the noted one still counts if the surrounding keymap
      // is unchanged and it has the shape of a binding. A lent key needs the exact symbol, since
      // its own symbols could have that shape.
      const bool ours =
          now->syms[0] == *entry.bound || (sameKeymap && !entry.lentFrom && boundByBackend(*now));
      // A key that was not lent had no symbols to give back, so it is emptied.
      if (ours) setKeySymbols(connection, keycode, entry.lentFrom.value_or(X11KeySymbols{}));
    }
  }
  trap.failed();
  return true;
}

}  // namespace kiv
