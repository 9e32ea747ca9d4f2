#include "platform/x11/input/XTestEventPort.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XKBproto.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/input/PendingInput.h"
#include "platform/input/SpareKeycodePool.h"
#include "platform/input/TextKeyPlanner.h"
#include "platform/input/UnreadKeys.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/keyboard/X11KeyCodes.h"
#include "platform/x11/keyboard/X11KeyboardMapping.h"
#include "platform/x11/keyboard/X11KeyboardRecord.h"
#include "platform/x11/keyboard/X11RepeatBits.h"
#include "platform/x11/keyboard/X11XkbDesc.h"

namespace kiv {

std::string description(XTestEventPortError error) {
  switch (error) {
    case XTestEventPortError::noServer:
      return "No X server is available. Remote control needs an X11 session.";
    case XTestEventPortError::noXTest:
      return "The X server does not offer the XTEST extension, so remote control is not "
             "possible.";
  }
  return {};
}

namespace {

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The modifiers the backend can press, with the left-hand key of each.
struct ModifierKey {
  ModifierFlags flag;
  X11Key left;
  X11Key right;
  std::uint32_t keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {ModifierFlag::shift, X11Key::leftShift, X11Key::rightShift, Keysym::shiftL},
    {ModifierFlag::control, X11Key::leftCtrl, X11Key::rightCtrl, Keysym::controlL},
    {ModifierFlag::option, X11Key::leftAlt, X11Key::rightAlt, Keysym::altL},
    {ModifierFlag::command, X11Key::leftMeta, X11Key::rightMeta, Keysym::superL},
};

// The XTest keyboard or pointer device (the slave XTest's events come from),
// found through XInput 2; none when the server lacks it.
std::optional<int> xtestDevice(Display* d, int use) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  if (!devices) return std::nullopt;
  std::optional<int> found;
  for (int i = 0; i < count && !found; ++i) {
    const std::string name = devices[i].name ? devices[i].name : "";
    if (devices[i].use == use && name.find("XTEST") != std::string::npos)
      found = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return found;
}

// The keypad digit or decimal point of a keypad key, by keycode.
std::optional<std::uint32_t> keypadDigit(std::uint8_t keycode) {
  constexpr X11Key digits[] = {X11Key::kp0, X11Key::kp1, X11Key::kp2, X11Key::kp3, X11Key::kp4,
                               X11Key::kp5, X11Key::kp6, X11Key::kp7, X11Key::kp8, X11Key::kp9};
  for (std::uint32_t i = 0; i < std::size(digits); ++i)
    if (x11Keycode(digits[i]) == keycode) return XK_KP_0 + i;
  if (keycode == x11Keycode(X11Key::kpDot)) return XK_KP_Decimal;
  return std::nullopt;
}

}  // namespace

struct XTestEventPort::Impl : std::enable_shared_from_this<XTestEventPort::Impl> {
  using Posting = InputPosting;
  enum class Outcome { posted, later, failed };

  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<X11KeyboardRecord> record;
  std::unique_ptr<X11KeyboardMapping> mapping;
  KeyboardMappingPort mappingPort;
  std::unique_ptr<SpareKeycodePool> pool;
  std::unique_ptr<TextKeyPlanner> planner;
  MainLoop* loop = nullptr;
  MainLoop::Handle restoreTimer;
  MainLoop::Handle continueTimer;
  // Postings waiting behind a text that needs a spare not yet free, oldest
  // first, and what dropping them keeps (PendingInput).
  PendingInput pending;
  bool continuing = false;
  bool mappingChanged = false;
  std::set<std::uint8_t> heldKeys;
  // Keys held through this port whose repeat on the core keyboard is off, with
  // the bit each had before.
  std::map<std::uint8_t, bool> repeatOff;
  std::optional<int> xtestKeyboard;
  // Where the pointer is, as this backend last read it or put it (a stream of
  // relative moves needs no round trip each), and when. Forgotten when another
  // device moves the pointer (XInput 2's raw motion on the root window), when
  // XTest moves it for another client (more XTest motion than this backend
  // posted), and a second after it was last read or put (a warp sends no raw
  // motion).
  std::optional<InputPoint> knownPointer;
  double knownAt = 0;
  int ownMotions = 0;  // XTest motions posted whose raw motion has not come back
  std::optional<int> xtestPointer;
  int xiOpcode = -1;
  bool rawMotionSelected = false;
  int pointerReads = 0;
  static constexpr double kPointerTrust = 1.0;
  // Keypad keys held down on a spare carrying their digit: key -> spare.
  std::map<std::uint8_t, std::uint8_t> keypadSpares;
  int xkbEventBase = -1;
  int xkbOpcode = -1;
  MainLoop::Handle connectionWatch;
  std::set<int> heldButtons;
  // The buttons held as the record last written says.
  std::uint8_t savedButtons = 0;
  ModifierFlags outside = 0;
  std::uint8_t modifierKeycode[4] = {};
  // The application the keyboard focus is in, as the last sync read it: its
  // top-level client window and whether it answers the window manager's ping
  // (_NET_WM_PING). Its answer to a ping sent after some keys comes only once
  // it has read, and translated, every event before the ping: then the spares
  // those keys used may carry other symbols.
  // A toolkit that handles events with user input held back (Qt in an event
  // loop run with ExcludeUserInputEvents, while a key handler works) answers
  // the ping before it reads the keys held back. Each key press it reads
  // becomes its `_NET_WM_USER_TIME` (on its `_NET_WM_USER_TIME_WINDOW` where it
  // has one): for such a client the answer counts once that time is past the
  // batch's stamp, the server time taken just before the batch's last press
  // (which the server delays by a millisecond, so that it alone is past it).
  struct FocusClient {
    Window focus = 0;
    Window client = 0;
    bool answers = false;
    Window userTimeWindow = 0;  // where its user time is kept
  };
  FocusClient focusClient;
  Atom wmProtocols = 0, netWmPing = 0, wmState = 0;
  Atom netWmUserTime = 0, netWmUserTimeWindow = 0, stampAtom = 0;
  Window stampWindow = 0;  // ours: a change of a property on it tells the server time
  struct Stamp {
    Window userTimeWindow = 0;
    std::optional<Time> time;  // none until the stamp's notice comes
  };
  std::map<std::uint64_t, Stamp> stamps;  // tickets whose batch carried a stamp
  std::deque<std::uint64_t> stampsDue;    // their notices still to come, in order
  std::uint64_t answeredUpTo = 0;         // the latest ticket whose ping was answered
  Window watchedUserTime = 0;             // the user-time window whose changes come here
  long pingMarker = 0;  // in each of our pings, so answers to others are left alone
  std::uint64_t nextTicket = 1;
  std::map<std::uint64_t, double> pingsOut;  // ticket -> when its ping went out
  bool answersSelected = false;              // the root's SubstructureNotify (answers come there)
  double answerPatience = 15.0;              // Options::answerPatience
  // Keys of texts the focused application may not have read yet: a keymap
  // someone else loads before it reads them may make them type other
  // characters, and then the text stops (`layoutStopDue`) and says so.
  UnreadKeys unread{0.3, 15.0};
  bool layoutStopDue = false;
  bool drainPosted = false;  // a drain of what waits in Xlib's queue is on the loop
  // Why the text being typed failed midway, when it was for a reason its
  // requester is told of after the fact (`onTextStop`, through the loop).
  std::optional<TextStop> stopping;
  std::function<void(TextStop)> onTextStop;

  Display* dpy() const { return connection->display(); }
  bool live() const { return !connection->lost(); }

  ~Impl() {
    restoreTimer.cancel();
    continueTimer.cancel();
    connectionWatch.cancel();
    if (!live()) return;
    if (stampWindow) XDestroyWindow(dpy(), stampWindow);
    if (watchedUserTime) XSelectInput(dpy(), watchedUserTime, NoEventMask);
    for (auto it = heldKeys.rbegin(); it != heldKeys.rend(); ++it)
      XTestFakeKeyEvent(dpy(), *it, False, CurrentTime);
    for (int button : heldButtons) XTestFakeButtonEvent(dpy(), button, False, CurrentTime);
    XSync(dpy(), False);
    record->data().heldButtons = 0;
    for (auto keycode : heldKeys) record->data().keys[keycode].held = false;
    record->save();
    restoreRepeats();
    {
      // Restoring checks each spare against the copy of the keymap: current
      // first, with every change made before now taken in.
      syncWithServer();
      drainEvents();
      mapping->readNow();
      planner.reset();
      pool.reset();  // restores the borrowed spares
    }
    XSync(dpy(), False);
  }

  // A key held through this port repeats only as its holder says: the server's
  // repeat is turned off for that key on the core keyboard (whose controls the
  // server follows, and which reach every keyboard attached to it) before it
  // goes down, and noted so that a crash cannot leave it off.
  // The key is noted as held too, so that a crash cannot leave it down.
  void holdWithoutRepeat(std::uint8_t keycode) {
    if (heldKeys.count(keycode)) return;
    auto& entry = record->data().keys[keycode];
    entry.held = true;
    auto bits = readRepeatBits(*connection);
    const bool was = bits && bits->get(keycode);
    if (bits) {
      repeatOff[keycode] = was;
      entry.repeatWas = was;
    }
    record->save();
    if (!was) return;
    bits->set(keycode, false);
    writeRepeatBits(*connection, *bits);
  }
  // The key went up: no longer noted as held, and its repeat bit is put back.
  void releaseRepeat(std::uint8_t keycode) {
    auto& entry = record->data().keys[keycode];
    auto it = repeatOff.find(keycode);
    if (it == repeatOff.end()) {
      if (std::exchange(entry.held, false)) record->save();
      return;
    }
    const bool was = it->second;
    repeatOff.erase(it);
    entry.held = false;
    entry.repeatWas.reset();
    record->save();
    if (!was) return;
    auto bits = readRepeatBits(*connection);
    if (!bits) return;
    bits->set(keycode, true);
    writeRepeatBits(*connection, *bits);
  }
  void restoreRepeats() {
    while (!repeatOff.empty()) releaseRepeat(repeatOff.begin()->first);
  }
  // The keyboard's controls changed (a keymap loaded, the repeat rate set): the
  // keys still held get their repeat turned off again, and the XTest keyboard
  // its repeat.
  void reapplyRepeats() {
    if (xtestKeyboard) {
      X11Connection::ErrorTrap trap(*connection);
      XkbChangeEnabledControls(dpy(), static_cast<unsigned>(*xtestKeyboard), XkbRepeatKeysMask, 0);
      trap.failed();
    }
    if (repeatOff.empty()) return;
    auto bits = readRepeatBits(*connection);
    if (!bits) return;
    bool changed = false;
    for (const auto& [keycode, was] : repeatOff) {
      if (!bits->get(keycode)) continue;
      bits->set(keycode, false);
      changed = true;
    }
    if (changed) writeRepeatBits(*connection, *bits);
  }

  ModifierFlags heldFlags() const {
    ModifierFlags flags = 0;
    for (const auto& m : kModifierKeys) {
      if (heldKeys.count(x11Keycode(m.left)) || heldKeys.count(x11Keycode(m.right)))
        flags |= m.flag;
    }
    return flags;
  }

  // Presses what `flags` needs and is not down; the guard releases it again.
  struct Pressed {
    Impl& impl;
    std::vector<std::uint8_t> keys;
    ~Pressed() {
      for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        XTestFakeKeyEvent(impl.dpy(), *it, False, CurrentTime);
    }
  };
  void pressModifiers(ModifierFlags flags, Pressed& pressed, std::uint8_t eventKey = 0) {
    ModifierFlags down = heldFlags() | outside;
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
      if (!(flags & kModifierKeys[i].flag) || (down & kModifierKeys[i].flag)) continue;
      if (!modifierKeycode[i] || modifierKeycode[i] == eventKey) continue;
      XTestFakeKeyEvent(dpy(), modifierKeycode[i], True, CurrentTime);
      pressed.keys.push_back(modifierKeycode[i]);
    }
  }

  std::optional<InputPoint> pointerLocation() {
    if (!live()) return std::nullopt;
    drainEvents();  // another device's motion that came meanwhile
    if (knownPointer && monotonicNow() - knownAt < kPointerTrust) return knownPointer;
    Window root = DefaultRootWindow(dpy()), rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ++pointerReads;
    selectRawMotion(true);  // a move after this answer forgets it
    if (!XQueryPointer(dpy(), root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    if (!live()) return std::nullopt;
    // Every raw motion made before the answer is in the queue now.
    drainEvents();
    ownMotions = 0;
    const InputPoint read{static_cast<double>(rx), static_cast<double>(ry)};
    // Kept only where raw motion tells another device's moves from ours.
    if (xtestPointer) {
      knownPointer = read;
      knownAt = monotonicNow();
    }
    return read;
  }

  // Raw motion of every device comes to this connection while it keeps a
  // pointer position, so that position is forgotten when something else moves
  // the pointer; the rest of the time it is not asked for, so that the local
  // mouse's motion does not wake the loop.
  void watchPointer() {
    int event = 0, error = 0;
    if (!XQueryExtension(dpy(), "XInputExtension", &xiOpcode, &event, &error)) return;
    xtestPointer = xtestDevice(dpy(), XISlavePointer);
  }
  void selectRawMotion(bool on) {
    if (!xtestPointer || on == rawMotionSelected) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy(), DefaultRootWindow(dpy()), &mask, 1);
    rawMotionSelected = on;
  }
  void takeRawMotion(XGenericEventCookie& cookie) {
    if (!XGetEventData(dpy(), &cookie)) return;
    if (cookie.evtype == XI_RawMotion) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
      if (xtestPointer && raw->sourceid == *xtestPointer && ownMotions > 0)
        --ownMotions;
      else
        knownPointer.reset();
      if (knownPointer && monotonicNow() - knownAt >= kPointerTrust) knownPointer.reset();
      // Nothing kept any more: the next read asks the server again.
      if (!knownPointer) {
        selectRawMotion(false);
        ownMotions = 0;
      }
    }
    XFreeEventData(dpy(), &cookie);
  }

  ModifierFlags outsideModifiers() {
    outside = 0;
    if (!live()) return 0;
    Window root = DefaultRootWindow(dpy()), rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy(), root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask);
    ModifierFlags flags = 0;
    if (mask & ShiftMask) flags |= ModifierFlag::shift;
    if (mask & LockMask) flags |= ModifierFlag::capsLock;
    if (mask & ControlMask) flags |= ModifierFlag::control;
    if (mask & Mod1Mask) flags |= ModifierFlag::option;
    if (mask & Mod4Mask) flags |= ModifierFlag::command;
    outside = flags & ~heldFlags();
    drainEvents();  // what came before the answer
    return outside;
  }

  // Takes one posting: at once when nothing waits, else behind what waits, so
  // events keep their order. What needs a spare that is not free yet goes on
  // from a loop timer; nothing here ever waits.
  bool submit(Posting posting) {
    if (!live()) return false;
    // A pointer move does not wait behind a text: where the pointer is does
    // not change what the text types, and the clicks that follow carry their
    // own point.
    if (auto* motion = std::get_if<PointerMotion>(&posting); motion && !pending.empty())
      return postPointer(*motion);
    if (!pending.empty()) return pending.push(std::move(posting));
    switch (post(posting)) {
      case Outcome::posted:
        return true;
      case Outcome::failed:
        stopping.reset();  // the caller hears of it from the result
        return false;
      case Outcome::later:
        pending.push(std::move(posting));  // the first is always taken
        scheduleContinue();
        return true;
    }
    return false;
  }

  Outcome post(Posting& posting) {
    return std::visit(
        [this](auto& p) -> Outcome {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, PendingText>)
            return typeNow(p);
          else if constexpr (std::is_same_v<T, KeyEvent>)
            return key(p);
          else
            return postPointer(p) ? Outcome::posted : Outcome::failed;
        },
        posting);
  }

  // The rest of what waits, once a spare is free again.
  void continuePending() {
    continueTimer.cancel();
    while (!pending.empty()) {
      if (!live()) {
        pending.clear();
        return;
      }
      const bool text = std::holds_alternative<PendingText>(pending.front());
      Outcome outcome = post(pending.front());
      if (outcome == Outcome::later) {
        flush();
        scheduleContinue();
        return;
      }
      // Posted, or refused now that nobody waits for the answer: dropped. A
      // text stopped midway for a reason its requester should hear says so.
      pending.popFront();
      if (outcome == Outcome::failed && text && stopping) reportStop(*stopping);
      stopping.reset();
      // One chunk of text per turn of the loop: what else the loop has to do
      // (the phone's messages, timers) goes in between.
      if (text && loop && !pending.empty() &&
          std::holds_alternative<PendingText>(pending.front())) {
        flush();
        scheduleContinue(0);
        return;
      }
    }
    flush();
  }

  // Remote input stopped: nothing that waits goes out any more, except the
  // releases of what went down before (PendingInput), which go now. One that
  // needs a keymap still being read waits for it, with those behind it.
  bool dropPending() {
    continueTimer.cancel();
    const bool text = pending.holdsText();
    auto releases = pending.drop();
    if (!live()) return text;
    auto self = shared_from_this();
    for (auto& release : releases) {
      if (!pending.empty()) {
        pending.push(std::move(release));
        continue;
      }
      if (post(release) == Outcome::later) pending.push(std::move(release));
    }
    if (!pending.empty()) scheduleContinue();
    flush();
    scheduleRestore();
    return text;
  }

  // Tells the handler, from the loop (never from inside a call of the port's).
  void reportStop(TextStop why) {
    if (!onTextStop) return;
    auto handler = onTextStop;
    if (loop)
      loop->post([handler = std::move(handler), why] { handler(why); });
    else
      handler(why);
  }

  // `soon`: the delay when no spare has to come free first.
  void scheduleContinue(std::optional<double> soon = std::nullopt) {
    // After a read of the keymap, `keymapRead` goes on.
    if (!loop || continueTimer.active() || mapping->awaitingRead()) return;
    auto due = spareDueIn(monotonicNow());
    double delay = soon ? *soon : due ? *due : pool->holdoff();
    continueTimer = loop->after(std::max(delay, 0.0) + 0.001, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->continuePending();
    });
  }

  bool postPointer(const PointerMotion& motion) {
    const int x = static_cast<int>(std::lround(motion.point.x));
    const int y = static_cast<int>(std::lround(motion.point.y));
    selectRawMotion(true);  // before the move, so that its own raw motion comes back
    XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime);
    if (xtestPointer) {
      ++ownMotions;
      knownPointer = InputPoint{static_cast<double>(x), static_cast<double>(y)};
      knownAt = monotonicNow();
    }
    return true;
  }

  bool postPointer(const PointerClick& click) {
    int clicks = click.continues ? 1 : std::clamp(click.count, 1, 3);
    if (click.point) postPointer(PointerMotion{*click.point, false});
    {
      Pressed pressed{*this, {}};
      pressModifiers(click.flags, pressed);
      for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(dpy(), static_cast<unsigned>(click.button), True, CurrentTime);
        XTestFakeButtonEvent(dpy(), static_cast<unsigned>(click.button), False, CurrentTime);
      }
    }
    return true;
  }

  bool postPointer(const PointerButtonEvent& event) {
    // Noted in the record as it goes down; the record is written with the
    // batch it goes out in (`flush`), so that a crash cannot leave it down, and
    // a press and release in one batch (a wheel step) write nothing.
    if (event.down && !heldButtons.count(event.button)) noteButton(event.button, true);
    {
      Pressed pressed{*this, {}};
      pressModifiers(event.flags, pressed);
      XTestFakeButtonEvent(dpy(), static_cast<unsigned>(event.button), event.down, CurrentTime);
    }
    if (event.down) {
      heldButtons.insert(event.button);
    } else if (heldButtons.erase(event.button)) {
      noteButton(event.button, false);
    }
    return true;
  }
  void noteButton(int button, bool down) {
    auto& buttons = record->data().heldButtons;
    const auto bit = static_cast<std::uint8_t>(1u << button);
    buttons = static_cast<std::uint8_t>(down ? buttons | bit : buttons & ~bit);
  }
  // Writes the record when the buttons held differ from those last written.
  void saveHeldButtons() {
    const std::uint8_t buttons = record->data().heldButtons;
    if (buttons == savedButtons) return;
    record->save();
    savedButtons = buttons;
  }

  Outcome key(const KeyEvent& event) {
    if (event.capsLock) {
      XkbLockModifiers(dpy(), XkbUseCoreKbd, LockMask, *event.capsLock ? LockMask : 0);
      return Outcome::posted;
    }
    // A key without an X keycode (Fn) has nothing to post.
    if (!event.keycode && !event.keysym) return Outcome::posted;
    std::uint8_t keycode = event.keycode;
    ModifierFlags flags = event.flags;
    bool borrowed = false;
    // What needs the keymap waits for a read of someone else's change (any
    // made before now).
    if (!keycode || event.numLockLevel) {
      syncWithServer();
      if (!readKeyboard()) return Outcome::later;
    }
    if (!keycode) {
      auto place = mappingPort.find(event.keysym);
      if (place && !pool->isSpare(place->keycode)) {
        keycode = place->keycode;
        if (place->level == 1) flags |= ModifierFlag::shift;
      } else if (auto spare = pool->borrow(event.keysym, event.keysym, monotonicNow())) {
        keycode = *spare;
        borrowed = true;
      } else {
        return awaitSpare(monotonicNow());
      }
    }
    // A keypad digit goes out as the digit whatever the Num Lock and Shift
    // state, without touching any lock: where the key itself would not give it
    // now, on a spare carrying the keypad digit on every level, held for as
    // long as the key is.
    bool keypadSpare = false;
    if (event.numLockLevel && event.keycode) {
      if (auto it = keypadSpares.find(event.keycode); it != keypadSpares.end()) {
        keycode = it->second;
        keypadSpare = true;
      } else if (event.action != KeyAction::up) {
        if (auto digit = keypadDigit(event.keycode)) {
          drainEvents();
          const bool shift = ((heldFlags() | outside | flags) & ModifierFlag::shift) != 0;
          if (!mapping->numLock() || shift) {
            if (auto spare = pool->borrow(*digit, *digit, monotonicNow())) {
              keycode = *spare;
              keypadSpare = true;
              borrowed = true;
              if (event.action == KeyAction::down) {
                keypadSpares[event.keycode] = keycode;
                pool->hold(keycode);
              }
            }
          }
        }
      }
    }
    // A repeat of a key already down is a release and a press, as X's own
    // repeat is (a second press of a key that is down would be dropped).
    const bool repeat =
        event.isRepeat && event.action == KeyAction::down && heldKeys.count(keycode);
    if (event.action == KeyAction::down) {
      // Notices of a new keymap or repeat setting that came in meanwhile are
      // taken in first, so the key's repeat is off before it goes down.
      drainEvents();
      holdWithoutRepeat(keycode);
      heldKeys.insert(keycode);
    }
    {
      Pressed pressed{*this, {}};
      pressModifiers(flags, pressed, keycode);
      if (repeat) XTestFakeKeyEvent(dpy(), keycode, False, CurrentTime);
      if (event.action != KeyAction::up) XTestFakeKeyEvent(dpy(), keycode, True, CurrentTime);
      if (event.action != KeyAction::down) XTestFakeKeyEvent(dpy(), keycode, False, CurrentTime);
    }
    if (event.action == KeyAction::up) {
      heldKeys.erase(keycode);
      releaseRepeat(keycode);
      if (keypadSpare) {
        keypadSpares.erase(event.keycode);
        pool->release(keycode, monotonicNow());
        borrowed = true;
      }
    }
    if (borrowed) {
      const auto ticket = ping();
      XFlush(dpy());
      pool->used(keycode, monotonicNow(), ticket);
      scheduleRestore();
    }
    return Outcome::posted;
  }

  // Brings in every notice the server sent before now (one round trip), so the
  // keymap is checked as it is the moment keys are planned on it: a keymap
  // someone else loaded before lands before the check. (A server grab would
  // close the last gap, between the check and the keys, but Xlib holds its
  // global lock while another thread of the process connects to the server,
  // which a grab would hold up for ever.)
  // The round trip is the focus read, so the application the keys go to is
  // known as well.
  void syncWithServer() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(), &focus, &revert);
    if (live() && focus != focusClient.focus) focusClient = readFocusClient(focus);
  }

  // The top-level client window (the one with WM_STATE) at or above `focus`,
  // and whether it takes part in the ping.
  FocusClient readFocusClient(Window focus) {
    FocusClient found{focus, 0, false};
    if (focus == None || focus == PointerRoot) return found;
    X11Connection::ErrorTrap trap(*connection);  // the window may be gone already
    const Window root = DefaultRootWindow(dpy());
    Window at = focus;
    for (int depth = 0; depth < 16 && at && at != root; ++depth) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool managed = XGetWindowProperty(dpy(), at, wmState, 0, 0, False, AnyPropertyType,
                                              &type, &format, &count, &after, &data) == Success &&
                           type != None;
      if (data) XFree(data);
      if (managed) {
        found.client = at;
        break;
      }
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy(), at, &rootReturn, &parent, &children, &n)) break;
      if (children) XFree(children);
      at = parent;
    }
    // Without a window manager nothing has WM_STATE: the focus is the client.
    if (!found.client) found.client = focus;
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy(), found.client, &protocols, &count)) {
      found.answers = std::find(protocols, protocols + count, netWmPing) != protocols + count;
      XFree(protocols);
    }
    found.userTimeWindow =
        readWord(found.client, netWmUserTimeWindow, XA_WINDOW).value_or(found.client);
    if (trap.failed()) found = FocusClient{focus, 0, false};
    return found;
  }
  // The one 32-bit value `property` of `window` holds as `type`; none when it
  // holds no such value.
  std::optional<unsigned long> readWord(Window window, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> word;
    if (XGetWindowProperty(dpy(), window, property, 0, 1, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count == 1)
      word = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return word;
  }

  // Sends the focused application a ping after the events sent so far; its
  // answer comes once the application has read them. The ticket that answer
  // confirms, or none when the application answers no pings (then the
  // clock's hold applies).
  std::optional<std::uint64_t> ping() {
    if (!focusClient.answers || !live()) return std::nullopt;
    if (!answersSelected) {
      // Answers are sent to the root window, for the listeners of its
      // substructure (GTK) or of its structure (Qt).
      XSelectInput(dpy(), DefaultRootWindow(dpy()), SubstructureNotifyMask | StructureNotifyMask);
      answersSelected = true;
    }
    // A ping left unanswered past the patience is not waited for any more
    // (a text waiting on it stops: `awaitSpare`).
    const double now = monotonicNow();
    std::erase_if(pingsOut, [&](const auto& out) { return now - out.second >= answerPatience; });
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = focusClient.client;
    message.xclient.message_type = wmProtocols;
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(netWmPing);
    message.xclient.data.l[1] = static_cast<long>(nextTicket & 0xffffffffu);  // its "timestamp"
    message.xclient.data.l[2] = static_cast<long>(focusClient.client);
    message.xclient.data.l[3] = pingMarker;
    XSendEvent(dpy(), focusClient.client, False, NoEventMask, &message);
    pingsOut[nextTicket] = now;
    return nextTicket++;
  }
  // An answer to one of our pings: every spare used before it may carry
  // another symbol once `settle` finds its keys read. False for any other
  // client message.
  bool takeAnswer(const XClientMessageEvent& message) {
    if (message.format != 32 || static_cast<Atom>(message.data.l[0]) != netWmPing ||
        message.data.l[3] != pingMarker)
      return false;
    const auto stamp = static_cast<std::uint64_t>(message.data.l[1]) & 0xffffffffu;
    auto it = std::find_if(pingsOut.begin(), pingsOut.end(),
                           [stamp](const auto& out) { return (out.first & 0xffffffffu) == stamp; });
    if (it == pingsOut.end()) return true;  // late, after we stopped waiting
    answeredUpTo = std::max(answeredUpTo, it->first);
    return true;
  }
  // Confirms to the pool, in order, the answered tickets whose keys the client
  // has read: those without a stamp, and those whose stamp its user time has
  // passed (read once, however many stamps wait). True when it confirmed any.
  bool settle() {
    const auto before = pingsOut.size();
    std::optional<std::pair<Window, std::optional<Time>>> read;  // a user time as read
    while (!pingsOut.empty() && pingsOut.begin()->first <= answeredUpTo) {
      const auto ticket = pingsOut.begin()->first;
      if (auto it = stamps.find(ticket); it != stamps.end()) {
        const Stamp& stamp = it->second;
        if (!stamp.time) break;
        if (!read || read->first != stamp.userTimeWindow)
          read.emplace(stamp.userTimeWindow, userTime(stamp.userTimeWindow));
        if (!past(read->second, *stamp.time)) break;
        stamps.erase(it);
      }
      pool->confirm(ticket);
      unread.confirm(ticket);
      pingsOut.erase(pingsOut.begin());
    }
    if (pingsOut.empty()) forgetAnswers();
    return pingsOut.size() != before;
  }
  // The client's user time kept on `window`; none when it keeps none there
  // (or the window is gone).
  std::optional<Time> userTime(Window window) {
    if (!window || !live()) return std::nullopt;
    X11Connection::ErrorTrap trap(*connection);  // the window may be gone
    auto word = readWord(window, netWmUserTime, XA_CARDINAL);
    if (trap.failed() || !word) return std::nullopt;
    return static_cast<Time>(*word) & 0xffffffffu;
  }
  // Whether a user time `time` is past `stamp` (true for a client that keeps
  // none).
  static bool past(std::optional<Time> time, Time stamp) {
    // Server times wrap around after 49 days: compared as a difference.
    return !time || static_cast<std::int32_t>(static_cast<std::uint32_t>(*time - stamp)) > 0;
  }
  // A stamp's time, or a change of the client's user time: true when answered
  // tickets may be confirmed now (`settle`).
  bool takeStampOrUserTime(const XPropertyEvent& event) {
    if (event.window == stampWindow && event.atom == stampAtom) {
      if (stampsDue.empty()) return false;
      const auto ticket = stampsDue.front();
      stampsDue.pop_front();
      auto it = stamps.find(ticket);
      if (it == stamps.end()) return false;  // no longer waited for
      it->second.time = event.time;
    } else if (!(event.window == watchedUserTime && event.atom == netWmUserTime)) {
      return false;
    }
    return true;
  }
  void forgetAnswers() {
    stamps.clear();
    if (watchedUserTime) {
      XSelectInput(dpy(), watchedUserTime, NoEventMask);
      watchedUserTime = 0;
    }
    if (!answersSelected) return;
    XSelectInput(dpy(), DefaultRootWindow(dpy()), NoEventMask);
    answersSelected = false;
  }
  // No spare is free now: the text waits (for the clock, or for an answer
  // within the patience) or, when nothing can free one, fails. An application
  // that leaves a ping unanswered that long does not take in its keys: the
  // text stops, and the spares count as read from then on.
  Outcome awaitSpare(double now) {
    if (pool->reusableAt(now)) return Outcome::later;
    if (auto ticket = pool->awaitedTicket()) {
      auto it = pingsOut.find(*ticket);
      if (it != pingsOut.end() && now - it->second < answerPatience) return Outcome::later;
      pool->confirm(nextTicket - 1);
      unread.forget();
      pingsOut.clear();
      forgetAnswers();
      stopping = TextStop::unanswered;
      return Outcome::failed;
    }
    return Outcome::failed;
  }
  // When a spare may come free: by the clock, or at the end of the patience
  // for the oldest unanswered ping (an answer before then goes on at once).
  std::optional<double> spareDueIn(double now) const {
    if (auto at = pool->reusableAt(now)) return *at - now;
    if (auto ticket = pool->awaitedTicket())
      if (auto it = pingsOut.find(*ticket); it != pingsOut.end())
        return it->second + answerPatience - now;
    return std::nullopt;
  }

  // Types what it can of the text now; `later` when the rest needs a spare that
  // is not free yet.
  Outcome typeNow(PendingText& text) {
    // Exact text: the phone's held Shift is lifted around the text (its flags
    // are for the keys that are not text), so only a Shift held on the
    // computer's own keyboard changes the level, and Caps Lock as it is now.
    const bool shiftDown = (outside & ModifierFlag::shift) != 0;
    std::vector<std::uint8_t> liftedShift;
    for (auto shift : {x11Keycode(X11Key::leftShift), x11Keycode(X11Key::rightShift)})
      if (heldKeys.count(shift)) liftedShift.push_back(shift);
    bool borrowedAny = false;
    const std::span<const std::uint32_t> keysyms(text.keysyms);
    Outcome outcome = Outcome::posted;
    while (text.done < keysyms.size()) {
      if (!live()) return Outcome::failed;
      syncWithServer();
      // Symbols are looked up in the layout group in effect now, in the keymap
      // as it is now; a keymap someone else loaded is read first.
      if (!readKeyboard()) {
        outcome = Outcome::later;
        break;
      }
      if (layoutStopDue) {
        // Keys already sent may type other characters on the keymap just
        // taken in: a text that has begun stops here; one that has not is
        // typed on the new keymap (the stop is about earlier keys).
        layoutStopDue = false;
        if (text.done > 0) {
          stopping = TextStop::layoutChanged;
          return Outcome::failed;
        }
        reportStop(TextStop::layoutChanged);
      }
      const bool capsLock = mapping->capsLock();
      double now = monotonicNow();
      auto keys = planner->plan(keysyms.subspan(text.done), shiftDown, capsLock, now);
      if (keys.empty()) {
        // Wait for a spare to come free, or fail when none can.
        outcome = awaitSpare(now);
        break;
      }
      // A client that answers pings gets a ping after every batch, and the
      // batch's last press stamped (its user time window is its own when it
      // names none): so the keys it has read are known, for the spares and
      // for a keymap someone else loads.
      const bool stamped = focusClient.answers;
      {
        Pressed pressed{*this, {}};
        pressModifiers(text.flags & ~ModifierFlag::shift, pressed);
        for (auto shift : liftedShift) XTestFakeKeyEvent(dpy(), shift, False, CurrentTime);
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const auto& key = keys[i];
          if (key.pressShift) XTestFakeKeyEvent(dpy(), modifierKeycode[0], True, CurrentTime);
          unsigned long delay = CurrentTime;
          if (stamped && i + 1 == keys.size()) {
            XChangeProperty(dpy(), stampWindow, stampAtom, XA_INTEGER, 32, PropModeAppend, nullptr,
                            0);
            delay = 1;  // ms: the press alone is past the stamp
          }
          XTestFakeKeyEvent(dpy(), key.keycode, True, delay);
          XTestFakeKeyEvent(dpy(), key.keycode, False, CurrentTime);
          if (key.pressShift) XTestFakeKeyEvent(dpy(), modifierKeycode[0], False, CurrentTime);
        }
        for (auto shift : liftedShift) XTestFakeKeyEvent(dpy(), shift, True, CurrentTime);
      }
      // A spare's hold counts from when its events left for the server, or
      // until the application answers the ping sent right after them (and,
      // where stamped, its user time passes the stamp).
      const auto ticket = ping();
      if (ticket && stamped) {
        stamps[*ticket] = Stamp{focusClient.userTimeWindow, std::nullopt};
        stampsDue.push_back(*ticket);
        if (watchedUserTime != focusClient.userTimeWindow) {
          if (watchedUserTime) XSelectInput(dpy(), watchedUserTime, NoEventMask);
          watchedUserTime = focusClient.userTimeWindow;
          XSelectInput(dpy(), watchedUserTime, PropertyChangeMask);
        }
      }
      XFlush(dpy());
      now = monotonicNow();
      std::vector<SentKey> sent;
      sent.reserve(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        sent.push_back(SentKey{key.keycode, key.pressShift || shiftDown, keysyms[text.done + i]});
        if (!key.borrowed) continue;
        pool->used(key.keycode, now, ticket);
        borrowedAny = true;
      }
      unread.sent(std::move(sent), ticket, now);
      text.done += keys.size();
    }
    if (borrowedAny) scheduleRestore();
    return outcome;
  }

  void scheduleRestore() {
    if (!restoreTimer.active()) armRestore();
  }

  void armRestore() {
    if (!loop) return;
    const double now = monotonicNow();
    auto next = pool->nextRestore();
    if (!next) return;
    restoreTimer = loop->after(std::max(*next - now, 0.0) + 0.001, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->restoreIdle();
    });
  }

  // Restores the spares idle for the restore hold, never while a text that may
  // use them is still going out.
  void restoreIdle() {
    restoreTimer.cancel();
    if (!live()) return;
    {
      // Nothing is restored on a keymap copy that is behind (`keymapRead` comes
      // back), with every change made before now taken in: a key another
      // client bound meanwhile is not emptied.
      syncWithServer();
      drainEvents();
      if (mapping->awaitingRead()) return;
      if (pending.empty()) pool->restoreIdle(monotonicNow());
      XFlush(dpy());
    }
    drainEvents();  // what the restore's round trips brought in
    armRestore();
  }

  void flush() {
    if (!live()) return;
    if (!loop && !pending.empty() && !continuing) {
      continuing = true;
      continuePending();
      continuing = false;
    }
    saveHeldButtons();
    XFlush(dpy());
    drainEvents();
  }

  // Keeps the queue drained: every client receives MappingNotify when the
  // keyboard mapping changes (ours included), and this one the XKB notices of a
  // new keymap and of changed controls. A round trip reads whatever came
  // before its reply into Xlib's queue, where the loop's watch of the socket
  // no longer sees it: so each operation that makes one drains after it, and
  // what a round trip made while handling the notices brought in is taken in
  // on a later turn of the loop (never here: a notice our own handling causes
  // must not keep this from returning).
  void drainEvents() {
    drainOnce();
    if (!loop || drainPosted || !live() || XEventsQueued(dpy(), QueuedAlready) == 0) return;
    drainPosted = true;
    loop->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->drainPosted = false;
        self->drainEvents();
      }
    });
  }
  void drainOnce() {
    if (!live()) return;
    bool controlsChanged = false;
    bool answered = false;
    bool settleDue = false;
    // Someone else's keymap change: the answers read before it count first;
    // the keys still unread then may be read against the new keymap.
    auto changedBySomeoneElse = [&] {
      if (settleDue) {
        settleDue = false;
        answered = settle() || answered;
      }
      unread.keymapChanged(monotonicNow());
      mappingChanged = true;
    };
    while (XEventsQueued(dpy(), QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(dpy(), &event);
      if (event.type == ClientMessage) {
        if (takeAnswer(event.xclient)) answered = settleDue = true;
      } else if (event.type == PropertyNotify) {
        settleDue = takeStampOrUserTime(event.xproperty) || settleDue;
      } else if (event.type == MappingNotify) {
        // The change this backend made itself is already in its copy of the
        // keymap; only someone else's is read again (X11KeyboardMapping).
        // Xlib's own copy is marked for a refresh (it reads the server's map
        // when it next needs it).
        if (event.xmapping.request == MappingKeyboard) {
          if (!mapping->takeNotice(event.xmapping.serial, event.xmapping.first_keycode,
                                   event.xmapping.count)) {
            XRefreshKeyboardMapping(&event.xmapping);
            changedBySomeoneElse();
          }
        } else {
          XRefreshKeyboardMapping(&event.xmapping);
        }
      } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
        takeRawMotion(event.xcookie);
      } else if (xkbEventBase >= 0 && event.type == xkbEventBase) {
        const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
        if (any.xkb_type == XkbControlsNotify || any.xkb_type == XkbNewKeyboardNotify)
          controlsChanged = true;
        if (any.xkb_type == XkbNewKeyboardNotify) {
          // The server sends this for a keymap loaded whole, and for some of
          // this backend's own changes too (which its copy already has).
          const auto& loaded = reinterpret_cast<const XkbNewKeyboardNotifyEvent&>(event);
          // (Xlib hands the request's major opcode on as a signed char.)
          const bool bySetMap =
              (loaded.req_major & 0xff) == xkbOpcode && loaded.req_minor == X_kbSetMap;
          if (!mapping->takeNewKeymap(loaded.serial, bySetMap)) changedBySomeoneElse();
        }
        if (any.xkb_type == XkbStateNotify) {
          const auto& state = reinterpret_cast<const XkbStateNotifyEvent&>(event);
          mapping->noteState(state.group, state.locked_mods);
        }
      }
      // The answers and user-time changes read so far are settled together,
      // with one read of the user time however many changes came; what that
      // read brings in is taken in by this loop.
      if (settleDue && XEventsQueued(dpy(), QueuedAlready) == 0) {
        settleDue = false;
        answered = settle() || answered;
      }
    }
    if (controlsChanged) reapplyRepeats();
    // What waits for a spare goes on at the next turn (this may run in the
    // middle of typing).
    if (answered && !pending.empty() && loop) {
      continueTimer.cancel();
      scheduleContinue(0);
    }
    if (answered) scheduleRestore();
  }

  // Takes in the keyboard notices that came (layout group, locks, someone
  // else's keymap change), without a round trip: the spares are listed again
  // after a keymap someone else loaded. False while that keymap is still being
  // read.
  bool readKeyboard() {
    drainEvents();
    if (mapping->awaitingRead()) return false;
    if (mappingChanged) {
      mappingChanged = false;
      pool->refresh();
      // Keys unread when the keymap changed that now type another character.
      const auto& port = mappingPort;
      if (!unread.keptAcrossChange([&port](const SentKey& key) {
            return port.typesOnlyOrNothing &&
                   port.typesOnlyOrNothing(key.keycode, key.shift, key.keysym);
          }))
        layoutStopDue = true;
    }
    return true;
  }

  // Someone else's keymap has been read: what waited for it goes on.
  void keymapRead() {
    if (!live()) return;
    mappingChanged = true;           // the spares are listed again from the new copy
    auto self = shared_from_this();  // a posting below may end in the owner's callback
    if (readKeyboard() && layoutStopDue) {
      // A text that has begun stops; one waiting behind others is typed on
      // the new keymap when its turn comes.
      layoutStopDue = false;
      if (!pending.empty())
        if (auto* text = std::get_if<PendingText>(&pending.front()); text && text->done > 0)
          pending.popFront();
      reportStop(TextStop::layoutChanged);
    }
    if (!pending.empty()) continuePending();
    drainEvents();  // what listing the spares again brought in
    if (!mapping->awaitingRead()) scheduleRestore();
  }
};

std::variant<std::unique_ptr<XTestEventPort>, XTestEventPortError> XTestEventPort::create(
    Options options) {
  auto opened = X11Connection::open(options.displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened))
    return XTestEventPortError::noServer;
  auto impl = std::make_shared<Impl>();
  impl->connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->dpy(), &event, &error, &major, &minor))
    return XTestEventPortError::noXTest;
  // Our own fake events must not be held back by an earlier client's grab.
  XTestGrabControl(impl->dpy(), True);
  // What an earlier run that ended without tidying up left on the keyboard
  // (bound keycodes, repeat turned off) is put back first.
  // A record of a process that still runs (another backend of this one, or
  // a program that has not ended yet) is left alone.
  restoreKeyboardRecord(*impl->connection, [](std::int64_t writer) {
    return writer <= 0 ||
           (writer != getpid() && kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH);
  });
  impl->record = std::make_unique<X11KeyboardRecord>(*impl->connection);
  // Held keys repeat as the held keyboard says, each repeat a release and a
  // press. The server repeats by the core keyboard's controls: each key held
  // through this port has its repeat turned off there while it is down (and
  // again after a new keymap or repeat setting). The XTest keyboard's own
  // repeat is switched off too and stays off, so a key left down by a process
  // that ended without letting go does not repeat for ever.
  impl->xtestKeyboard = xtestDevice(impl->dpy(), XISlaveKeyboard);
  impl->watchPointer();
  impl->wmProtocols = XInternAtom(impl->dpy(), "WM_PROTOCOLS", False);
  impl->netWmPing = XInternAtom(impl->dpy(), "_NET_WM_PING", False);
  impl->wmState = XInternAtom(impl->dpy(), "WM_STATE", False);
  impl->netWmUserTime = XInternAtom(impl->dpy(), "_NET_WM_USER_TIME", False);
  impl->netWmUserTimeWindow = XInternAtom(impl->dpy(), "_NET_WM_USER_TIME_WINDOW", False);
  impl->stampAtom = XInternAtom(impl->dpy(), "_PIVRA_INPUT_STAMP", False);
  {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    impl->stampWindow =
        XCreateWindow(impl->dpy(), DefaultRootWindow(impl->dpy()), -1, -1, 1, 1, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWEventMask, &attributes);
  }
  // An identifier of this connection's own (no other client's can equal it).
  impl->pingMarker = static_cast<long>(impl->stampWindow);
  int opcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (XkbQueryExtension(impl->dpy(), &opcode, &impl->xkbEventBase, &xkbError, &xkbMajor,
                        &xkbMinor)) {
    impl->xkbOpcode = opcode;
    // Keymap changes: a client that uses XKB gets the core MappingNotify of a
    // change only while it asks for XKB's map notices (and then one for each
    // keyboard the change reaches); a keymap loaded whole comes as XKB's
    // NewKeyboardNotify.
    XkbSelectEvents(impl->dpy(), XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    XkbSelectEventDetails(impl->dpy(), XkbUseCoreKbd, XkbControlsNotify,
                          XkbPerKeyRepeatMask | XkbRepeatKeysMask | XkbControlsEnabledMask,
                          XkbPerKeyRepeatMask | XkbRepeatKeysMask | XkbControlsEnabledMask);
    // The layout group and the locks follow from notices (read once below).
    XkbSelectEventDetails(impl->dpy(), XkbUseCoreKbd, XkbStateNotify,
                          XkbGroupStateMask | XkbModifierLockMask,
                          XkbGroupStateMask | XkbModifierLockMask);
  } else {
    impl->xkbEventBase = -1;
  }
  impl->reapplyRepeats();
  impl->loop = options.loop;
  impl->answerPatience = options.answerPatience;
  impl->unread = UnreadKeys(options.holdoff, options.answerPatience);
  if (impl->loop) {
    // Notices are taken in as they come, so a held key's repeat is turned off
    // again at once after a keymap or repeat change.
    impl->connectionWatch = impl->loop->watch(ConnectionNumber(impl->dpy()), EPOLLIN,
                                              [weak = std::weak_ptr<Impl>(impl)](std::uint32_t) {
                                                if (auto self = weak.lock()) self->drainEvents();
                                              });
  }
  impl->mapping = std::make_unique<X11KeyboardMapping>(
      *impl->connection, impl->record.get(),
      impl->loop ? std::optional<LoopPoster>(impl->loop->poster()) : std::nullopt);
  impl->mapping->setLentKeycodes(options.lentKeycodes);
  if (options.lentKeycodes) options.lentKeycodes->setXkbEventBase(impl->xkbEventBase);
  impl->mapping->setOnRead([weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->keymapRead();
  });
  impl->mapping->readState();
  impl->mappingPort = impl->mapping->port();
  impl->pool =
      std::make_unique<SpareKeycodePool>(impl->mappingPort, options.holdoff, options.restoreHold);
  impl->planner = std::make_unique<TextKeyPlanner>(impl->mappingPort, *impl->pool,
                                                   &X11KeyboardMapping::convertCase);
  for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
    auto place = impl->mappingPort.find(kModifierKeys[i].keysym);
    impl->modifierKeycode[i] =
        place && place->level == 0 ? place->keycode : x11Keycode(kModifierKeys[i].left);
  }
  return std::unique_ptr<XTestEventPort>(new XTestEventPort(std::move(impl)));
}

XTestEventPort::XTestEventPort(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestEventPort::~XTestEventPort() = default;

std::size_t XTestEventPort::borrowedKeys() const {
  return impl_->pool->borrowed();
}

int XTestEventPort::keymapReads() const {
  return impl_->mapping->reads();
}

bool XTestEventPort::keysUnread() const {
  return impl_->unread.any(monotonicNow());
}

int XTestEventPort::pointerReads() const {
  return impl_->pointerReads;
}

void XTestEventPort::restoreIdleKeys() {
  impl_->restoreIdle();
}

InputEventPort XTestEventPort::port() const {
  std::weak_ptr<Impl> weak = impl_;
  InputEventPort port;
  port.available = [weak] {
    auto self = weak.lock();
    return self && self->live();
  };
  port.pointerLocation = [weak]() -> std::optional<InputPoint> {
    auto self = weak.lock();
    return self ? self->pointerLocation() : std::nullopt;
  };
  port.outsideModifiers = [weak]() -> ModifierFlags {
    auto self = weak.lock();
    return self ? self->outsideModifiers() : 0;
  };
  port.move = [weak](const PointerMotion& m) {
    auto self = weak.lock();
    return self && self->submit(m);
  };
  port.click = [weak](const PointerClick& c) {
    auto self = weak.lock();
    return self && c.button >= 1 && c.button <= 7 && self->submit(c);
  };
  port.button = [weak](const PointerButtonEvent& b) {
    auto self = weak.lock();
    return self && b.button >= 1 && b.button <= 7 && self->submit(b);
  };
  port.key = [weak](const KeyEvent& k) {
    auto self = weak.lock();
    return self && self->submit(k);
  };
  port.typeText = [weak](std::span<const std::uint32_t> keysyms, ModifierFlags flags) {
    auto self = weak.lock();
    return self && self->submit(PendingText{{keysyms.begin(), keysyms.end()}, 0, flags});
  };
  port.canType = [weak](std::uint32_t keysym) {
    auto self = weak.lock();
    return self && self->planner->canType(keysym);
  };
  port.flush = [weak] {
    if (auto self = weak.lock()) self->flush();
  };
  port.dropPending = [weak] {
    auto self = weak.lock();
    return self && self->dropPending();
  };
  port.setTextStopHandler = [weak](std::function<void(TextStop)> handler) {
    if (auto self = weak.lock()) self->onTextStop = std::move(handler);
  };
  return port;
}

}  // namespace kiv
