/*
 * Posts pointer, key and text input to an X server as XTEST fake events. create() opens the
 * connection and builds the key mapping, the spare pool and the text planner on it; port() then
 * hands out functions that reach this shared state through weak pointers. Symbols the layout lacks
 * are typed on borrowed spare keycodes, which stay bound for a while after use and are given back
 * by a timer or by later calls. Held keys, held buttons and outside modifiers are remembered
 * between calls, so that a call presses only the modifiers still missing and destruction can
 * release what is down.
 */
#include "platform/x11/XTestEventPort.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "platform/x11/SpareKeycodePool.h"
#include "platform/x11/TextKeyPlanner.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11KeyCodes.h"
#include "platform/x11/X11KeyboardMapping.h"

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

// Seconds on a clock that setting the system time does not move. Click times and the pool's times
// all use this scale, so they can be subtracted.
double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The modifiers the backend can press, with the left-hand key of each.
struct ModifierKey {
  ModifierFlags flag;
  KivPhysicalKey left;
  KivPhysicalKey right;
  std::uint32_t keysym;
};
// The order matters: modifierKeycode is indexed in parallel, and typeText() takes entry 0 to be
// Shift.
constexpr ModifierKey kModifierKeys[] = {
    {ModifierFlag::shift, KivPhysicalKey::leftShift, KivPhysicalKey::rightShift, Keysym::shiftL},
    {ModifierFlag::control, KivPhysicalKey::leftControl, KivPhysicalKey::rightControl,
     Keysym::controlL},
    {ModifierFlag::option, KivPhysicalKey::leftOption, KivPhysicalKey::rightOption, Keysym::altL},
    {ModifierFlag::command, KivPhysicalKey::leftCommand, KivPhysicalKey::rightCommand,
     Keysym::superL},
};

// Clicks closer together than this continue a double or triple click at the
// receiver (below the 400 ms GTK and Qt use by default).
constexpr double kClickContinuation = 0.3;

}  // namespace

// Members are declared in order of dependence: the mapping uses the connection, the pool the
// mapping, the planner the pool. Default destruction runs backwards and so tears down users first.
struct XTestEventPort::Impl : std::enable_shared_from_this<XTestEventPort::Impl> {
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<X11KeyboardMapping> mapping;
  KeyboardMappingPort mappingPort;
  std::unique_ptr<SpareKeycodePool> pool;
  std::unique_ptr<TextKeyPlanner> planner;
  // May be null; spares are then given back only by the next typeText() or an explicit restore.
  MainLoop* loop = nullptr;
  MainLoop::Handle restoreTimer;
  // Keycodes this backend has pressed with a down event and not yet released.
  std::set<std::uint8_t> heldKeys;
  std::set<int> heldButtons;
  // Modifiers held by someone else, as of the last outsideModifiers() call; it is not refreshed by
  // the posting methods.
  ModifierFlags outside = 0;
  std::uint8_t modifierKeycode[4] = {};
  int lastClickButton = 0;
  int lastClickCount = 0;
  // Far enough in the past that no first click can continue an earlier one.
  double lastClickTime = -1e300;

  Display* dpy() const { return connection->display(); }
  bool live() const { return !connection->lost(); }

  // Releases come first and are synced, so that no key is still down when its spare loses its
  // symbols. The planner refers to the pool and goes before it. The last sync makes the server
  // process the restored mapping before the connection closes.
  ~Impl() {
    restoreTimer.cancel();
    if (!live()) return;
    for (auto it = heldKeys.rbegin(); it != heldKeys.rend(); ++it)
      XTestFakeKeyEvent(dpy(), *it, False, CurrentTime);
    for (int button : heldButtons) XTestFakeButtonEvent(dpy(), button, False, CurrentTime);
    XSync(dpy(), False);
    planner.reset();
    pool.reset();  // restores the borrowed spares
    XSync(dpy(), False);
  }

  // Derived from the physical left and right keys, not from modifierKeycode. Keycode 0 stands for
  // no key and is not a valid X keycode, so it matches nothing held.
  ModifierFlags heldFlags() const {
    ModifierFlags flags = 0;
    for (const auto& m : kModifierKeys) {
      if (heldKeys.count(x11Keycode(m.left).value_or(0)) ||
          heldKeys.count(x11Keycode(m.right).value_or(0)))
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
  // Skips modifiers already down, whether held here or outside, because the guard would otherwise
  // release a key that someone is still holding. Example: flags Shift and Control with Shift held
  // press and later release Control alone.
  void pressModifiers(ModifierFlags flags, Pressed& pressed, std::uint8_t eventKey = 0) {
    ModifierFlags down = heldFlags() | outside;
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
      if (!(flags & kModifierKeys[i].flag) || (down & kModifierKeys[i].flag)) continue;
      // When the event is itself the modifier key, pressing it here as well would double the
      // press, and the guard would let it go again.
      if (!modifierKeycode[i] || modifierKeycode[i] == eventKey) continue;
      XTestFakeKeyEvent(dpy(), modifierKeycode[i], True, CurrentTime);
      pressed.keys.push_back(modifierKeycode[i]);
    }
  }

  std::optional<InputPoint> pointerLocation() {
    if (!live()) return std::nullopt;
    Window root = DefaultRootWindow(dpy()), rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False means the pointer is on another screen than this root, so the coordinates would not
    // apply.
    if (!XQueryPointer(dpy(), root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    // The query waits for a reply, and the connection can be lost meanwhile.
    if (!live()) return std::nullopt;
    return InputPoint{static_cast<double>(rx), static_cast<double>(ry)};
  }

  // Reads the server's modifier state and removes what this backend holds itself. With Shift held
  // here and Control on a real keyboard, the mask shows both and the result is Control. The result
  // is also stored for pressModifiers() and typeText().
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
    return outside;
  }

  bool move(const PointerMotion& motion) {
    if (!live()) return false;
    // Screen -1 means the screen the pointer is on. lround rounds to the nearest pixel, halves
    // away from zero: 10.5 becomes 11.
    XTestFakeMotionEvent(dpy(), -1, static_cast<int>(std::lround(motion.point.x)),
                         static_cast<int>(std::lround(motion.point.y)), CurrentTime);
    return true;
  }

  bool click(const PointerClick& click) {
    if (!live() || click.button < 1 || click.button > 7) return false;
    double now = monotonicNow();
    // The receiver counts clicks by itself, so a count of 2 arriving 0.1 s after a count of 1 on
    // the same button needs one more click. The same count 2 arriving alone, or 0.5 s later, posts
    // both clicks. A fresh count above 3 is cut to 3.
    bool continues = click.count > 1 && lastClickButton == click.button &&
                     lastClickCount == click.count - 1 && now - lastClickTime < kClickContinuation;
    int clicks = continues ? 1 : std::clamp(click.count, 1, 3);
    {
      Pressed pressed{*this, {}};
      pressModifiers(click.flags, pressed);
      for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(dpy(), static_cast<unsigned>(click.button), True, CurrentTime);
        XTestFakeButtonEvent(dpy(), static_cast<unsigned>(click.button), False, CurrentTime);
      }
    }
    lastClickButton = click.button;
    // Stores the requested count, not the number posted, so that a following count of 3 still
    // matches 2 + 1.
    lastClickCount = click.count;
    lastClickTime = now;
    return true;
  }

  // The flags' modifiers are down only around this one transition and not for the whole drag; the
  // button itself stays down until its up event or destruction.
  bool button(const PointerButtonEvent& event) {
    if (!live() || event.button < 1 || event.button > 7) return false;
    Pressed pressed{*this, {}};
    pressModifiers(event.flags, pressed);
    XTestFakeButtonEvent(dpy(), static_cast<unsigned>(event.button), event.down, CurrentTime);
    if (event.down)
      heldButtons.insert(event.button);
    else
      heldButtons.erase(event.button);
    return true;
  }

  // Posts a press, a release or, for any other action, both. A given keycode is used as it is;
  // otherwise the keysym is looked up in the layout, and a spare is borrowed when the layout has
  // no place for it.
  bool key(const KeyEvent& event) {
    if (!live()) return false;
    // A key without an X keycode (Fn) has nothing to post.
    if (!event.keycode && !event.keysym) return true;
    std::uint8_t keycode = event.keycode;
    ModifierFlags flags = event.flags;
    bool borrowed = false;
    if (!keycode) {
      mapping->readState();
      auto place = mappingPort.find(event.keysym);
      // A place on a spare is passed over, since the pool may rebind that keycode; borrowing goes
      // through the pool instead.
      if (place && !pool->isSpare(place->keycode)) {
        keycode = place->keycode;
        // Level 1 is the shifted symbol of the key, so Shift joins the requested flags.
        if (place->level == 1) flags |= ModifierFlag::shift;
      } else if (auto spare = borrowSpare(event.keysym)) {
        keycode = *spare;
        borrowed = true;
      } else {
        return false;
      }
    }
    // A modifier key going down counts as held at once, so its own flag does not
    // make the backend press it a second time.
    if (event.action == KeyAction::down) heldKeys.insert(keycode);
    {
      Pressed pressed{*this, {}};
      pressModifiers(flags, pressed, keycode);
      if (event.action != KeyAction::up) XTestFakeKeyEvent(dpy(), keycode, True, CurrentTime);
      if (event.action != KeyAction::down) XTestFakeKeyEvent(dpy(), keycode, False, CurrentTime);
    }
    // Erased only after the release is posted: until then pressModifiers() still sees a modifier's
    // own flag as held.
    if (event.action == KeyAction::up) heldKeys.erase(keycode);
    if (borrowed) {
      // Tells the pool when the spare was last typed on, the moment from which its reuse is timed.
      pool->used(keycode, monotonicNow());
      scheduleRestore();
    }
    return true;
  }

  // A spare for a symbol outside text (a media key the layout lacks), waiting for
  // one to come free when all are in use.
  std::optional<std::uint8_t> borrowSpare(std::uint32_t keysym) {
    for (;;) {
      double now = monotonicNow();
      if (auto spare = pool->borrow(keysym, keysym, now)) return spare;
      auto at = pool->reusableAt(now);
      // No spare will come free at any time, so waiting would never end.
      if (!at) return std::nullopt;
      waitUntil(*at);
    }
  }

  // Blocks the calling thread. The time is read again after the sync, so the round trip counts
  // towards the wait.
  void waitUntil(double at) {
    // The events already typed on the spares must reach the server first.
    XSync(dpy(), False);
    double now = monotonicNow();
    if (at > now) std::this_thread::sleep_for(std::chrono::duration<double>(at - now));
  }

  // Types in batches, each as long as the planner can manage with the spares free at that moment.
  // If it returns false after the first batch, the earlier characters have already been sent.
  bool typeText(std::span<const std::uint32_t> keysyms, ModifierFlags flags) {
    if (!live()) return false;
    // Symbols are looked up in the layout group in effect now.
    mapping->readState();
    // Gives back spares whose time is up before planning, so the first batch has them to use.
    pool->restoreIdle(monotonicNow());
    // Exact text: only a Shift really down changes the level (the flags' Shift is
    // not pressed for text), and Caps Lock as it is locked now.
    bool capsLock = (flags & ModifierFlag::capsLock) != 0;
    bool shiftDown = ((heldFlags() | outside) & ModifierFlag::shift) != 0;
    std::size_t done = 0;
    bool borrowedAny = false;
    while (done < keysyms.size()) {
      if (!live()) return false;
      double now = monotonicNow();
      // The plan covers the front of the remaining text, one key per keysym. For 10 keysyms and a
      // plan of 6 keys, the next round starts at the seventh. An empty plan means that every
      // usable spare is still busy.
      auto keys = planner->plan(keysyms.subspan(done), shiftDown, capsLock, now);
      if (keys.empty()) {
        auto at = pool->reusableAt(now);
        if (!at) return false;  // no spare can be bound at all
        waitUntil(*at);
        continue;
      }
      {
        Pressed pressed{*this, {}};
        // Shift is left out here because each planned key says for itself whether it needs Shift;
        // the other modifiers stay down for the whole batch.
        pressModifiers(flags & ~ModifierFlag::shift, pressed);
        for (const auto& key : keys) {
          if (key.pressShift) XTestFakeKeyEvent(dpy(), modifierKeycode[0], True, CurrentTime);
          XTestFakeKeyEvent(dpy(), key.keycode, True, CurrentTime);
          XTestFakeKeyEvent(dpy(), key.keycode, False, CurrentTime);
          if (key.pressShift) XTestFakeKeyEvent(dpy(), modifierKeycode[0], False, CurrentTime);
        }
      }
      // Taken after the events are posted, so a spare's waiting time starts at its last use and
      // not at planning.
      now = monotonicNow();
      for (const auto& key : keys) {
        if (!key.borrowed) continue;
        pool->used(key.keycode, now);
        borrowedAny = true;
      }
      done += keys.size();
      if (!live()) return false;
    }
    if (borrowedAny) scheduleRestore();
    return true;
  }

  // Leaves a running timer alone, because restoreIdle() sets the next one itself.
  void scheduleRestore() {
    if (!loop || restoreTimer.active()) return;
    auto next = pool->reusableAt(monotonicNow());
    double delay = next ? *next - monotonicNow() : pool->holdoff();
    // The extra millisecond makes the timer fire just past the due time: 0.5 s away gives 0.501 s,
    // already due gives 0.002 s. The weak pointer keeps a pending timer from extending this
    // object's life.
    restoreTimer = loop->after(std::max(delay, 0.001) + 0.001, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->restoreIdle();
    });
  }

  // Runs from the timer or by hand, so a pending timer is cancelled first. While the pool reports
  // a next due time, the timer is set again.
  void restoreIdle() {
    restoreTimer.cancel();
    if (!live()) return;
    auto next = pool->restoreIdle(monotonicNow());
    XFlush(dpy());
    if (next && loop)
      restoreTimer =
          loop->after(std::max(*next - monotonicNow(), 0.001) + 0.001, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->restoreIdle();
          });
  }

  void flush() {
    if (!live()) return;
    XFlush(dpy());
    // Keep the queue drained: every client receives MappingNotify when the
    // keyboard mapping changes (ours included).
    while (XEventsQueued(dpy(), QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(dpy(), &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        // Xlib's own table is refreshed above and the mapping's copy is marked stale here.
        // Modifier and pointer remappings leave the key symbols unchanged and need no new read.
        if (event.xmapping.request == MappingKeyboard) mapping->invalidate();
      }
    }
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
  impl->loop = options.loop;
  impl->mapping = std::make_unique<X11KeyboardMapping>(*impl->connection);
  impl->mappingPort = impl->mapping->port();
  // The pool and the planner work through the mapping port, so this order of construction is
  // required.
  impl->pool = std::make_unique<SpareKeycodePool>(impl->mappingPort, options.holdoff);
  impl->planner = std::make_unique<TextKeyPlanner>(impl->mappingPort, *impl->pool,
                                                   &X11KeyboardMapping::convertCase);
  // Prefers the key that the layout gives the modifier's left keysym, so a remapped keyboard still
  // gets the right modifier. A keysym found only on the shifted level would itself need Shift, so
  // the usual left-hand position is used instead.
  for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
    auto place = impl->mappingPort.find(kModifierKeys[i].keysym);
    impl->modifierKeycode[i] =
        place && place->level == 0 ? place->keycode : x11Keycode(kModifierKeys[i].left).value();
  }
  return std::unique_ptr<XTestEventPort>(new XTestEventPort(std::move(impl)));
}

XTestEventPort::XTestEventPort(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestEventPort::~XTestEventPort() = default;

std::size_t XTestEventPort::borrowedKeys() const {
  return impl_->pool->borrowed();
}

void XTestEventPort::restoreIdleKeys() {
  impl_->restoreIdle();
}

// The functions hold the state weakly: a port may outlive this object, and its calls then report
// unavailable, failure, no location or no modifiers.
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
    return self && self->move(m);
  };
  port.click = [weak](const PointerClick& c) {
    auto self = weak.lock();
    return self && self->click(c);
  };
  port.button = [weak](const PointerButtonEvent& b) {
    auto self = weak.lock();
    return self && self->button(b);
  };
  port.key = [weak](const KeyEvent& k) {
    auto self = weak.lock();
    return self && self->key(k);
  };
  port.typeText = [weak](std::span<const std::uint32_t> keysyms, ModifierFlags flags) {
    auto self = weak.lock();
    return self && self->typeText(keysyms, flags);
  };
  port.canType = [weak](std::uint32_t keysym) {
    auto self = weak.lock();
    return self && self->planner->canType(keysym);
  };
  port.flush = [weak] {
    if (auto self = weak.lock()) self->flush();
  };
  return port;
}

}  // namespace kiv
