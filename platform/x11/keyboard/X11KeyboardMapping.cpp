#include "platform/x11/keyboard/X11KeyboardMapping.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <locale.h>
#include <wctype.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <set>

#include "platform/x11/keyboard/X11KeyCodes.h"
#include "platform/x11/keyboard/X11KeyboardRecord.h"

namespace kiv {

namespace {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// The symbol a keysym stands for in text. A keysym that types a character is
// known by that character's Unicode keysym, so a layout's legacy keysyms
// (Cyrillic_ef, EuroSign, Greek_alpha) match the text's own; function, keypad
// and dead keysyms stand for themselves.
std::uint32_t textSymbol(std::uint32_t keysym) {
  if (keysym >= 0xfd00 && keysym <= 0xffff) return keysym;
  const std::uint32_t codePoint = xkb_keysym_to_utf32(keysym);
  if (codePoint == 0) return keysym;
  return keysymForCodePoint(static_cast<char32_t>(codePoint)).value_or(keysym);
}

// The group a key uses when `group` is in effect: groups beyond the key's own
// are brought into range as the key says (wrapped unless it asks otherwise).
int effectiveGroup(XkbDescPtr desc, int keycode, int group, int groups) {
  if (group < groups) return group;
  unsigned info = XkbKeyGroupInfo(desc, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      int target = XkbOutOfRangeGroupNumber(info);
      return target < groups ? target : 0;
    }
    default:
      return group % groups;
  }
}

// The shift level a key type gives for exactly `mods` (level 0 when no entry says).
int levelFor(XkbKeyTypePtr type, unsigned mods) {
  mods &= type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && entry.mods.mask == mods) return entry.level;
  }
  return 0;
}

// The level `mods` give on a key type, and whether they leave Lock unconsumed
// (Lock not among the type's modifiers, or preserved by the entry).
std::pair<int, bool> levelAndLockLeft(XkbKeyTypePtr type, unsigned mods) {
  const unsigned relevant = mods & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (!entry.active || entry.mods.mask != relevant) continue;
    const unsigned preserve = type->preserve ? type->preserve[i].mask : 0;
    return {entry.level, ((type->mods.mask & ~preserve) & LockMask) == 0};
  }
  return {0, (type->mods.mask & LockMask) == 0};
}

// The symbol of a key at the level `mods` give in `group` (NoSymbol if none).
KeySym symbolAt(XkbDescPtr desc, int keycode, int group, unsigned mods) {
  int groups = XkbKeyNumGroups(desc, keycode);
  if (groups <= 0) return NoSymbol;
  int g = effectiveGroup(desc, keycode, group, groups);
  XkbKeyTypePtr type = XkbKeyKeyType(desc, keycode, g);
  int level = levelFor(type, mods);
  if (level >= XkbKeyGroupWidth(desc, keycode, g)) return NoSymbol;
  return XkbKeySymEntry(desc, keycode, level, g);
}

}  // namespace

void X11KeyboardMapping::forgetRecorded(std::uint8_t keycode) {
  if (!record_) return;
  auto it = record_->data().keys.find(keycode);
  if (it == record_->data().keys.end() || !it->second.bound) return;
  it->second.bound.reset();
  saveRecord();
}

void X11KeyboardMapping::saveRecord(bool onlyOnNewPrint) {
  if (!record_) return;
  auto& data = record_->data();
  if (desc_) {
    const std::uint32_t print = keymapPrint(*desc_, [&data](std::uint8_t keycode) {
      auto it = data.keys.find(keycode);
      return it != data.keys.end() && it->second.bound;
    });
    if (onlyOnNewPrint && print == data.keymapPrint) return;
    data.keymapPrint = print;
  }
  record_->save();
}

X11KeyboardMapping::X11KeyboardMapping(X11Connection& connection, X11KeyboardRecord* record,
                                       std::optional<LoopPoster> loop)
    : connection_(connection), record_(record) {
  if (connection_.lost()) return;
  Display* d = connection_.display();
  XDisplayKeycodes(d, &minKeycode_, &maxKeycode_);
  int per = 0;
  std::unique_ptr<KeySym, XFreeDeleter> row(
      XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode_), 1, &per));
  perKeycode_ = row ? per : 0;
  reload();
  if (loop) reader_ = std::make_unique<X11KeymapReader>(connection_, std::move(*loop));
}

X11KeyboardMapping::~X11KeyboardMapping() = default;

void X11KeyboardMapping::reload() {
  if (connection_.lost()) {
    stale_ = false;
    places_.clear();
    desc_.reset();
    return;
  }
  // A read on its way is older than this one: its answer is dropped.
  ++generation_;
  readFrom_ = NextRequest(connection_.display());
  sentSince_.clear();
  adopt(readKeyboardMap(connection_.display()));
}

void X11KeyboardMapping::adopt(X11XkbDesc desc) {
  stale_ = false;
  ++reads_;
  places_.clear();
  desc_ = std::move(desc);
  // What this object changed after the read was asked for may have come too
  // late for it: put again in the copy (the same whole-key changes, in order).
  auto sent = std::move(sentSince_);
  sentSince_.clear();
  for (const auto& [keycode, symbols] : sent) copyChange(keycode, symbols);
  if (!desc_ || !desc_->map) return;
  // The modifier Num Lock locks: that of the keys that carry it.
  numLockMask_ = 0;
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    const KeySym* syms = XkbKeySymsPtr(desc_.get(), k);
    for (int i = 0; i < XkbKeyNumSyms(desc_.get(), k); ++i)
      if (syms[i] == XK_Num_Lock && desc_->map->modmap) numLockMask_ |= desc_->map->modmap[k];
  }
  // A key bound here that now carries something else belongs to whoever loaded
  // that keymap: it is no longer ours to restore.
  for (auto it = borrowed_.begin(); it != borrowed_.end();) {
    const bool ours = carries(it->first, it->second);
    if (!ours) forgetRecorded(it->first);
    it = ours ? std::next(it) : borrowed_.erase(it);
  }
  // The record's print follows the keymap now known (written only when it
  // changed: a read that brought nothing new writes nothing).
  if (record_ && !record_->data().keys.empty()) saveRecord(true);
  index();
}

bool X11KeyboardMapping::carries(std::uint8_t keycode,
                                 std::pair<std::uint32_t, std::uint32_t> binding) const {
  if (!desc_ || keycode < minKeycode_ || keycode > maxKeycode_) return false;
  const KeySym shifted = symbolAt(desc_.get(), keycode, 0, ShiftMask);
  return symbolAt(desc_.get(), keycode, 0, 0) == binding.first &&
         (shifted == binding.second || (binding.first == binding.second && shifted == NoSymbol));
}

void X11KeyboardMapping::startRead() {
  if (!reader_) return;  // read when next needed
  if (reading_) {
    readAgain_ = true;
    return;
  }
  reading_ = true;
  readGeneration_ = generation_;
  sentSince_.clear();
  // The reader reads once the server has carried out the request sent next.
  readFrom_ = NextRequest(connection_.display());
  reader_->read([this](std::shared_ptr<X11XkbDesc> desc) { taken(std::move(desc)); });
}

void X11KeyboardMapping::taken(std::shared_ptr<X11XkbDesc> desc) {
  reading_ = false;
  if (readAgain_) {
    // Read before the latest change was surely in: read once more.
    readAgain_ = false;
    startRead();
    return;
  }
  if (readGeneration_ != generation_) return;  // read on this thread meanwhile
  if (desc && *desc) {
    adopt(std::move(*desc));
  } else if (connection_.lost()) {
    reload();  // the copy goes with the server (no round trip on a lost connection)
  } else {
    // No map to be had (a server without XKB): the copy stands; nothing is
    // read on this thread instead.
    stale_ = false;
    sentSince_.clear();
  }
  if (auto onRead = onRead_) onRead();
}

void X11KeyboardMapping::index() {
  places_.clear();
  keysOf_.clear();
  if (!desc_) return;
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    const auto keycode = static_cast<std::uint8_t>(k);
    const int groups = XkbKeyNumGroups(desc_.get(), k);
    if (borrowed_.count(keycode) || groups <= 0) continue;
    const int g = effectiveGroup(desc_.get(), k, group_, groups);
    for (int level = 0; level < XkbKeyGroupWidth(desc_.get(), k, g); ++level) {
      const KeySym keysym = XkbKeySymEntry(desc_.get(), k, level, g);
      if (keysym == NoSymbol) continue;
      auto& keys = keysOf_[textSymbol(static_cast<std::uint32_t>(keysym))];
      if (keys.empty() || keys.back() != keycode) keys.push_back(keycode);
    }
  }
  // Plain levels first, so a symbol on two keys is found where it needs no Shift.
  for (int level = 0; level < 2; ++level) {
    for (int k = minKeycode_; k <= maxKeycode_; ++k) {
      if (borrowed_.count(static_cast<std::uint8_t>(k))) continue;
      KeySym keysym = symbolAt(desc_.get(), k, group_, level ? ShiftMask : 0);
      if (keysym == NoSymbol) continue;
      places_.emplace(textSymbol(static_cast<std::uint32_t>(keysym)),
                      KeyPlace{static_cast<std::uint8_t>(k), level});
    }
  }
}

void X11KeyboardMapping::readState() {
  if (connection_.lost()) return;
  XkbStateRec state{};
  if (XkbGetState(connection_.display(), XkbUseCoreKbd, &state) != Success) return;
  noteState(state.group, state.locked_mods);
}

void X11KeyboardMapping::noteState(int group, unsigned lockedMods) {
  lockedMods_ = lockedMods;
  numLock_ = (lockedMods & numLockMask_) != 0;
  capsLock_ = (lockedMods & LockMask) != 0;
  group &= 3;
  if (group != group_) {
    group_ = group;
    if (!stale_) index();
  }
}

std::optional<KeyPlace> X11KeyboardMapping::find(std::uint32_t keysym) {
  refresh();
  auto it = places_.find(textSymbol(keysym));
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> X11KeyboardMapping::typedAlike(std::uint8_t keycode,
                                                            unsigned mods) const {
  const int groups = XkbKeyNumGroups(desc_.get(), keycode);
  if (groups <= 0) return std::nullopt;
  const int g = effectiveGroup(desc_.get(), keycode, group_, groups);
  XkbKeyTypePtr type = XkbKeyKeyType(desc_.get(), keycode, g);
  const auto [level, lockLeft] = levelAndLockLeft(type, mods);
  if (level >= XkbKeyGroupWidth(desc_.get(), keycode, g)) return std::nullopt;
  const KeySym keysym = XkbKeySymEntry(desc_.get(), keycode, level, g);
  if (keysym == NoSymbol) return std::nullopt;
  const auto symbol = static_cast<std::uint32_t>(keysym);
  if (!(mods & LockMask)) return symbol;
  // Caps Lock: a symbol without case is what it is. Otherwise only a key that
  // uses Lock up by the type's rule (Xlib, xkbcommon) and whose symbol Lock
  // really changes (GTK's rule) gives the same symbol everywhere.
  const auto [lower, upper] = convertCase(symbol);
  if (lower == upper) return symbol;
  const KeySym unlocked = symbolAt(desc_.get(), keycode, group_, mods & ~LockMask);
  if (!lockLeft && unlocked != keysym) return symbol;
  return std::nullopt;
}

std::optional<KeyPlace> X11KeyboardMapping::locate(std::uint32_t keysym, bool shiftDown,
                                                   bool capsLock) {
  refresh();
  auto it = keysOf_.find(textSymbol(keysym));
  if (it == keysOf_.end()) return std::nullopt;
  const unsigned locks = (lockedMods_ & ~LockMask) | (capsLock ? LockMask : 0);
  std::optional<KeyPlace> withShift;
  for (auto keycode : it->second) {
    for (bool shift : {false, true}) {
      if (shiftDown && !shift) continue;
      auto typed = typedAlike(keycode, locks | (shift ? ShiftMask : 0));
      if (!typed || textSymbol(*typed) != textSymbol(keysym)) continue;
      if (!shift || shiftDown) return KeyPlace{keycode, 0};
      if (!withShift) withShift = KeyPlace{keycode, 1};
    }
  }
  return withShift;
}

bool X11KeyboardMapping::typesOnlyOrNothing(std::uint8_t keycode, bool shift,
                                            std::uint32_t keysym) {
  refresh();
  if (!desc_) return false;
  const unsigned mods = lockedMods_ | (shift ? ShiftMask : 0);
  if (symbolAt(desc_.get(), keycode, group_, mods) == NoSymbol) return true;
  // Where clients may read the key apart (Caps Lock left to them), one of
  // them may type another character.
  const auto typed = typedAlike(keycode, mods);
  return typed && textSymbol(*typed) == textSymbol(keysym);
}

std::vector<std::uint8_t> X11KeyboardMapping::spares() {
  refresh();
  std::vector<std::uint8_t> out;
  if (!desc_) return out;
  std::vector<std::uint8_t> empty;
  std::size_t ours = 0;
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    auto keycode = static_cast<std::uint8_t>(k);
    if (borrowed_.count(keycode)) {
      ++ours;
      continue;
    }
    bool none = true;
    for (int i = 0; i < XkbKeyNumSyms(desc_.get(), k) && none; ++i)
      none = XkbKeySymsPtr(desc_.get(), k)[i] == NoSymbol;
    if (none) empty.push_back(keycode);
  }
  // The lowest empty keycodes are left to programs that bind the first one
  // they find (they fail without one, and would take one of ours away while
  // its keys are still being read).
  const std::size_t left = empty.size() + ours >= 4 * kLeftToOthers ? kLeftToOthers : 0;
  // A key bound here stays a spare until restored; an empty one only while
  // nobody grabs it.
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    auto keycode = static_cast<std::uint8_t>(k);
    if (borrowed_.count(keycode)) {
      out.push_back(keycode);
      continue;
    }
    auto at = std::find(empty.begin(), empty.end(), keycode);
    if (at == empty.end() || static_cast<std::size_t>(at - empty.begin()) < left) continue;
    if (!grabbedElsewhere(keycode)) out.push_back(keycode);
  }
  return out;
}

bool X11KeyboardMapping::grabbedElsewhere(std::uint8_t keycode) {
  if (connection_.lost()) return true;
  // A grab of the key with any modifiers is refused (BadAccess) while another
  // client holds one of it on the same window; ours is let go at once.
  Display* d = connection_.display();
  const Window root = DefaultRootWindow(d);
  // Errors of earlier requests come in first, so that only the grab's counts.
  XSync(d, False);
  X11Connection::ErrorTrap trap(connection_);
  XGrabKey(d, keycode, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
  const bool refused = trap.failed() && trap.errorCode() == BadAccess;
  if (!refused) XUngrabKey(d, keycode, AnyModifier, root);
  return refused;
}

bool X11KeyboardMapping::carriesNothingNow(std::uint8_t keycode) {
  // The copy is current: every change announced so far was taken in (this
  // object's own as it made them), and the owner reads the notices before it
  // plans keys.
  refresh();
  if (!desc_ || keycode < minKeycode_ || keycode > maxKeycode_) return false;
  const KeySym* syms = XkbKeySymsPtr(desc_.get(), keycode);
  for (int i = 0; i < XkbKeyNumSyms(desc_.get(), keycode); ++i)
    if (syms[i] != NoSymbol) return false;
  return true;
}

bool X11KeyboardMapping::change(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
  if (perKeycode_ <= 0 || connection_.lost()) return false;
  X11KeySymbols symbols;
  if (lower != NoSymbol || upper != NoSymbol) {
    // One group of the alphabetic type: Shift and Caps Lock both choose the
    // level and are used up by it, so no client converts the symbol's case
    // afterwards (a type that leaves Caps Lock unused, as the core mapping
    // gives a key, lets every client upper-case what it reads).
    symbols.groupInfo = XkbSetNumGroups(0, 1);
    symbols.width = 2;
    symbols.types = {XkbAlphabeticIndex, XkbAlphabeticIndex, XkbAlphabeticIndex,
                     XkbAlphabeticIndex};
    symbols.syms = {lower, upper};
  }
  // Not waited for: a refusal comes back as an error later (the server has
  // no reason to refuse a key of its own range and a canonical type).
  put(keycode, symbols);
  return !connection_.lost();
}

void X11KeyboardMapping::put(std::uint8_t keycode, const X11KeySymbols& symbols) {
  // A server that sends no notice for a change leaves these unanswered: the
  // oldest go (a notice that comes after all is then read as someone else's,
  // which costs one reading, nothing more).
  if (ownChanges_.size() >= 1024) ownChanges_.erase(ownChanges_.begin(), ownChanges_.begin() + 512);
  // The change goes alone between a grab and its release, so that no other
  // client's change is carried out while this change's request is the last of
  // this connection the server has carried out: a notice with its serial and
  // key is then surely this object's own, and another client's change of the
  // same key right after it is read as someone else's. The buffer is sent
  // empty first and the three requests right after, so the grab never waits
  // in it: the server is held only for the one request (this thread makes no
  // call in between that could wait for another thread of the process).
  Display* d = connection_.display();
  XFlush(d);
  XGrabServer(d);
  ownChanges_.emplace_back(NextRequest(d), keycode);
  setKeySymbols(connection_, keycode, symbols);
  XUngrabServer(d);
  XFlush(d);
  // The copy follows, so the notice of this change needs no reading.
  if (reading_) sentSince_.emplace_back(keycode, symbols);
  copyChange(keycode, symbols);
}

void X11KeyboardMapping::copyChange(std::uint8_t keycode, const X11KeySymbols& symbols) {
  if (!desc_ || !desc_->map || keycode < minKeycode_ || keycode > maxKeycode_) return;
  XkbSymMapPtr map = &desc_->map->key_sym_map[keycode];
  // The key gets room of its own first: Xlib sizes a key's symbols by its
  // groups and width, and an empty key's offset may be another key's.
  map->group_info = 0;
  map->width = 1;
  if (!symbols.syms.empty()) {
    KeySym* syms = XkbResizeKeySyms(desc_.get(), keycode, static_cast<int>(symbols.syms.size()));
    if (!syms) {
      stale_ = true;
      return;
    }
    std::copy(symbols.syms.begin(), symbols.syms.end(), syms);
    map->group_info = symbols.groupInfo;
    map->width = symbols.width;
  }
  for (int g = 0; g < XkbNumKbdGroups; ++g) map->kt_index[g] = symbols.types[g];
}

bool X11KeyboardMapping::takeNotice(unsigned long serial, int first, int count) {
  // Changes older than this notice whose own notices never came are forgotten.
  // A change is kept after its notice: the server sends one for each keyboard
  // the core keyboard's map reaches (the XTest keyboard, the physical ones), all
  // with the change's serial.
  bool own = false;
  for (auto it = ownChanges_.begin(); it != ownChanges_.end();) {
    if (!own && it->first == serial && count == 1 && it->second == first) {
      own = true;
      ++it;
    } else if (it->first < serial) {
      it = ownChanges_.erase(it);
    } else {
      ++it;
    }
  }
  if (!own) changedBySomeoneElse(serial);
  return own;
}

bool X11KeyboardMapping::takeNewKeymap(unsigned long serial, bool bySetMap) {
  if (!bySetMap) {
    changedBySomeoneElse(serial);
    return false;
  }
  const bool own = std::any_of(ownChanges_.begin(), ownChanges_.end(),
                               [serial](const auto& c) { return c.first == serial; });
  // The server also says this when the core keyboard takes on the map of
  // another keyboard attached to it (the XTest one, a physical one) as it
  // switches between them. Those maps follow the core keyboard's changes, so
  // the copy is almost surely still right: it is checked by a read in the
  // background, while typing goes on.
  if (!own && serial >= readFrom_) startRead();
  return own;
}

void X11KeyboardMapping::changedBySomeoneElse(unsigned long serial) {
  // A change made before the last read was asked for is in that read (a
  // notice names the last request of this connection the server had carried
  // out when it made the change).
  if (serial < readFrom_) {
    // The read on its way has it (it may have been a mere check): wait for it.
    if (reading_) stale_ = true;
    return;
  }
  stale_ = true;
  startRead();
}

bool X11KeyboardMapping::bind(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
  if (connection_.lost()) return false;
  // Only a keycode that carries nothing now (or still carries our own binding):
  // a keymap loaded since the spares were listed may have given it a meaning.
  auto ours = borrowed_.find(keycode);
  if (ours == borrowed_.end() && !carriesNothingNow(keycode)) {
    if (lent_) lent_->remove(keycode);
    stale_ = true;
    return false;
  }
  if (lent_) lent_->add(keycode);
  // Noted before the change, once per key: a crash right after it still
  // finds it recorded, and binding it again later needs no new record (see
  // X11KeyboardRecord).
  if (record_ && !record_->data().keys[keycode].bound) {
    record_->data().keys[keycode].bound = lower;
    saveRecord();
  }
  if (!change(keycode, lower, upper)) {
    forgetRecorded(keycode);
    return false;
  }
  borrowed_[keycode] = {lower, upper};
  return true;
}

bool X11KeyboardMapping::unbind(std::uint8_t keycode) {
  auto it = borrowed_.find(keycode);
  if (it == borrowed_.end()) return true;  // not ours (any more): left as it is
  const auto binding = it->second;
  borrowed_.erase(it);
  if (connection_.lost()) return false;
  struct Forget {
    X11KeyboardMapping& mapping;
    std::uint8_t keycode;
    ~Forget() { mapping.forgetRecorded(keycode); }
  } forget{*this, keycode};
  // The copy is current (the owner restores nothing while a read is on its
  // way), so it tells without asking the server.
  refresh();
  if (!carries(keycode, binding)) return true;  // someone else's keymap owns it now
  return change(keycode, NoSymbol, NoSymbol);
}

KeyboardMappingPort X11KeyboardMapping::port() {
  KeyboardMappingPort port;
  port.find = [this](std::uint32_t keysym) { return find(keysym); };
  port.locate = [this](std::uint32_t keysym, bool shiftDown, bool capsLock) {
    return locate(keysym, shiftDown, capsLock);
  };
  port.spareKeycodes = [this] { return spares(); };
  port.typesOnlyOrNothing = [this](std::uint8_t keycode, bool shift, std::uint32_t keysym) {
    return typesOnlyOrNothing(keycode, shift, keysym);
  };
  port.bind = [this](std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
    return bind(keycode, lower, upper);
  };
  port.unbind = [this](std::uint8_t keycode) { return unbind(keycode); };
  port.binding =
      [this](std::uint8_t keycode) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    refresh();
    auto it = borrowed_.find(keycode);
    if (it == borrowed_.end()) return std::nullopt;
    return it->second;
  };
  return port;
}

std::pair<std::uint32_t, std::uint32_t> X11KeyboardMapping::convertCase(std::uint32_t keysym) {
  KeySym lower = keysym, upper = keysym;
  XConvertCase(keysym, &lower, &upper);
  if (lower != upper) return {static_cast<std::uint32_t>(lower), static_cast<std::uint32_t>(upper)};
  // Unicode's case, from the C library's UTF-8 tables (made once, never changed).
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const std::uint32_t codePoint = xkb_keysym_to_utf32(keysym);
  if (!unicode || codePoint == 0) return {keysym, keysym};
  const auto wide = static_cast<wint_t>(codePoint);
  const auto up = keysymForCodePoint(static_cast<char32_t>(towupper_l(wide, unicode)));
  const auto down = keysymForCodePoint(static_cast<char32_t>(towlower_l(wide, unicode)));
  if (up && towupper_l(wide, unicode) != wide) return {keysym, *up};
  if (down && towlower_l(wide, unicode) != wide) return {*down, keysym};
  return {keysym, keysym};
}

}  // namespace kiv
