#pragma once

// The keyboard-mapping port over an X connection: a copy of the server's XKB
// keyboard map (read once; kept current by this object for its own changes, and
// read again after a MappingNotify of someone else's change: with a loop, at
// once and on a reading thread (X11KeymapReader), so the loop never waits;
// without one, when next needed), looked up in the layout group in effect
// (from the XKB state notices), and borrowing spares.
//
// While a read is on its way (`awaitingRead`) the old copy still answers
// look-ups, but nothing may be bound or restored: the owner waits for
// `onRead` before it types what needs the keymap.
//
// Symbols are matched by the character they type (a layout's Cyrillic_ef is the
// text's U+0444), so spares are only for characters the layout lacks.
//
// Spares are the keycodes that carry no symbol in any group, plus those this
// object bound and that still carry what it bound, leaving out those another
// client grabs on the root window (as desktop daemons grab the brightness,
// Wi-Fi and similar keys; checked with a grab of our own when the spares are
// listed), and leaving out the lowest empty keycodes (`kLeftToOthers`, where
// there are enough): other programs that type by binding a key (xdotool) take
// the first keycode that carries nothing, and find it free. A keycode is bound
// only when the server says, at that moment, that it carries nothing; it is
// restored only while it still carries what was bound (a keymap loaded by
// someone else since then owns it). A key of the layout is never lent.
//
// Thread: the connection's thread. The connection must outlive this object, and
// the object must outlive the ports it hands out.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/input/KeyboardMappingPort.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/keyboard/LentKeycodes.h"
#include "platform/x11/keyboard/X11KeyboardRecord.h"
#include "platform/x11/keyboard/X11KeymapReader.h"

namespace kiv {

class X11KeyboardMapping {
 public:
  // `record`: where the keycodes it binds are noted (absent: nowhere); must
  // outlive this object. `loop`: the loop of the connection's thread, for
  // reading someone else's changes without waiting (absent: read when needed).
  explicit X11KeyboardMapping(X11Connection& connection, X11KeyboardRecord* record = nullptr,
                              std::optional<LoopPoster> loop = std::nullopt);
  ~X11KeyboardMapping();
  X11KeyboardMapping(const X11KeyboardMapping&) = delete;
  X11KeyboardMapping& operator=(const X11KeyboardMapping&) = delete;

  KeyboardMappingPort port();
  // Lists each keycode before it is bound (see LentKeycodes); may be null.
  void setLentKeycodes(std::shared_ptr<LentKeycodes> lent) { lent_ = std::move(lent); }
  // A MappingNotify came for keycodes `first` to `first + count - 1`, with the
  // serial of the last request the server had then processed. True when it
  // announces a change this object made itself (its copy is already current,
  // so nothing is read again); otherwise the copy is marked stale and, with a
  // loop, a read starts.
  bool takeNotice(unsigned long serial, int first, int count);
  // An XKB NewKeyboardNotify came (a client that asks for it gets it instead
  // of a MappingNotify when a keymap is loaded whole), with its serial and
  // whether a SetMap request caused it. True when the change is this object's
  // own; otherwise as `takeNotice`.
  bool takeNewKeymap(unsigned long serial, bool bySetMap);
  // A read of someone else's change is on its way: the copy is behind. (A
  // read that only checks the copy, after the core keyboard switched between
  // the keyboards attached to it, keeps the copy in use.)
  bool awaitingRead() const { return stale_ && reading_; }
  // Runs on the loop once an awaited read has been taken in.
  void setOnRead(std::function<void()> onRead) { onRead_ = std::move(onRead); }
  // Brings the copy up to date now if it is behind (a round trip; for teardown).
  void readNow() {
    if (stale_) reload();
  }
  // How many times the whole keymap has been read so far.
  int reads() const { return reads_; }
  // Reads the XKB state (one round trip): the group in effect and the locked
  // modifiers. Look-ups then use that group.
  void readState();
  // The same from an XKB state notice (no round trip).
  void noteState(int group, unsigned lockedMods);
  // The group look-ups use (0-3) and whether Num Lock is locked, as last read.
  int group() const { return group_; }
  bool numLock() const { return numLock_; }
  // Whether Caps Lock is in effect, as last read.
  bool capsLock() const { return capsLock_; }
  // Lower- and upper-case forms of a keysym, as Xlib converts them, or where
  // Xlib knows no case for it, as Unicode does (GTK converts such symbols).
  static std::pair<std::uint32_t, std::uint32_t> convertCase(std::uint32_t keysym);

 private:
  // Reads the keymap on this thread (one round trip).
  void reload();
  // Takes in a keymap read now or by the reader.
  void adopt(X11XkbDesc desc);
  // Puts a change of this object's in the copy.
  void copyChange(std::uint8_t keycode, const X11KeySymbols& symbols);
  void changedBySomeoneElse(unsigned long serial);
  void startRead();
  void taken(std::shared_ptr<X11XkbDesc> desc);
  // Brings the copy up to date unless a read is on its way.
  void refresh() {
    if (stale_ && !reading_) reload();
  }
  // Whether a key still carries what this object bound on it, by the copy.
  bool carries(std::uint8_t keycode, std::pair<std::uint32_t, std::uint32_t> binding) const;
  void index();
  std::optional<KeyPlace> find(std::uint32_t keysym);
  std::optional<KeyPlace> locate(std::uint32_t keysym, bool shiftDown, bool capsLock);
  // The symbol a key types with `mods` as every client reads it, or none where
  // clients may differ (Caps Lock left for the client to apply).
  std::optional<std::uint32_t> typedAlike(std::uint8_t keycode, unsigned mods) const;
  // Whether the key types `keysym` or nothing now (every client alike).
  bool typesOnlyOrNothing(std::uint8_t keycode, bool shift, std::uint32_t keysym);
  std::vector<std::uint8_t> spares();
  // How many of the lowest empty keycodes other programs find free, where
  // those and this object's bound ones are at least four times as many.
  static constexpr std::size_t kLeftToOthers = 2;
  bool carriesNothingNow(std::uint8_t keycode);
  bool bind(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper);
  bool unbind(std::uint8_t keycode);
  bool change(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper);
  void forgetRecorded(std::uint8_t keycode);
  // Writes the record, with the print of the keymap copy around its bound keys;
  // with `onlyOnNewPrint`, only when that print differs from the one it holds.
  void saveRecord(bool onlyOnNewPrint = false);
  // Puts `symbols` on a key on the server and in the copy, noting the change as
  // this object's own.
  void put(std::uint8_t keycode, const X11KeySymbols& symbols);
  // Whether another client holds a grab of `keycode` on the root window (one
  // round trip).
  bool grabbedElsewhere(std::uint8_t keycode);

  X11Connection& connection_;
  X11KeyboardRecord* record_ = nullptr;
  std::shared_ptr<LentKeycodes> lent_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  int perKeycode_ = 0;  // core keysyms per keycode, for binding
  bool stale_ = true;
  bool reading_ = false;    // a read by the reader is on its way
  bool readAgain_ = false;  // someone else's change came while it was
  int reads_ = 0;
  // The serial of the request after which the last read (done or on its way)
  // sees the server's keymap.
  unsigned long readFrom_ = 0;
  // Reads made on this thread so far, and their count when the reader's read
  // was asked for (an answer older than a read made here is dropped).
  int generation_ = 0;
  int readGeneration_ = 0;
  // This object's changes since the reader's read was asked for.
  std::vector<std::pair<std::uint8_t, X11KeySymbols>> sentSince_;
  std::function<void()> onRead_;
  int group_ = 0;
  bool numLock_ = false;
  bool capsLock_ = false;
  X11XkbDesc desc_;
  std::unordered_map<std::uint32_t, KeyPlace> places_;
  // Every key that carries a symbol on some level of the group in effect.
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> keysOf_;
  unsigned lockedMods_ = 0;
  // What this object bound, by keycode (plain, with Shift).
  std::map<std::uint8_t, std::pair<std::uint32_t, std::uint32_t>> borrowed_;
  // Changes this object made whose notices have not come yet: request serial
  // and keycode.
  std::vector<std::pair<unsigned long, std::uint8_t>> ownChanges_;
  unsigned numLockMask_ = 0;
  // Last: destroyed first, so no answer reaches a half-destroyed object.
  std::unique_ptr<X11KeymapReader> reader_;
};

}  // namespace kiv
