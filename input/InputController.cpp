/*
 * Carries out one input record at a time by turning it into calls on the injected input-event
 * port. `perform` first settles whether input may be posted, the display's bounds and the
 * modifiers, then hands the record to a pointer, wheel, key, text or application helper. Relative
 * moves and automatic click counts depend on earlier calls through the last click, the last placed
 * point and the wheel remainders. `replaceText` is a second entry that makes its own checks and
 * shares the text path. Both entries arm a flush guard before posting, so whatever went out is
 * flushed even when a later step throws.
 */
#include "input/InputController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "input/PhysicalKeyMap.h"
#include "platform/x11/keyboard/X11KeyCodes.h"

namespace kiv {

namespace {

using Error = InputController::InputError;
using Kind = Error::Kind;

// Shift is left out of this set, so text can still be typed while it is held.
constexpr ModifierFlags kTextBlockingModifiers = 0x9C0000;  // Control, Option, Command, Fn

constexpr std::string_view kDictationText =
    "Use Pivra’s microphone to dictate. This computer has no Dictation key to press.";
constexpr std::string_view kFocusText =
    "Focus cannot be toggled from Pivra. Use your desktop’s do-not-disturb setting on this "
    "computer\u2019s screen.";

// Flushes what a call posted, however it ends. It keeps its own copy of the
// operation, so it never reads the controller after the call's last port use.
struct FlushAtEnd {
  // An absent operation is allowed and simply means no flush. The destructor also runs while an
  // exception unwinds, which is how the events posted before a failure still go out.
  std::function<void()> flush;
  ~FlushAtEnd() {
    if (flush) flush();
  }
};

// The far edge is exclusive: a display at x 0 with width 1920 allows 0 to 1919. The lower bound is
// applied last, so a rectangle less than one point wide yields its own origin, not a point before
// it.
InputPoint clampInto(const InputRect& r, InputPoint p) {
  p.x = std::max(r.x, std::min(p.x, r.maxX() - 1));
  p.y = std::max(r.y, std::min(p.y, r.maxY() - 1));
  return p;
}

// Whether two points fall on the same pixel, the one the server puts the pointer
// on (the nearest, halves away from zero).
bool samePixel(InputPoint a, InputPoint b) {
  return std::lround(a.x) == std::lround(b.x) && std::lround(a.y) == std::lround(b.y);
}

// Decodes UTF-8 one scalar at a time; a malformed sequence gives U+FFFD.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
  // Each pass visits exactly one scalar and moves on by at least one byte, so the loop ends on
  // arbitrary bytes. After a bad sequence only its first byte is skipped and decoding resumes at
  // the next one. For example, a text ending in E2 82 gives two U+FFFD, one for each byte.
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xfffd;
    std::size_t length = 1;
    // The number of continuation bytes, read from the lead byte's high bits. The 9 marks a byte
    // that cannot start a sequence, such as a stray continuation byte, and fails the `need <= 3`
    // test below.
    std::size_t need = b < 0x80         ? 0
                       : (b >> 5) == 6  ? 1
                       : (b >> 4) == 14 ? 2
                       : (b >> 3) == 30 ? 3
                                        : 9;
    if (need == 0) {
      cp = b;
    } else if (need <= 3 && i + need < text.size()) {
      // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
      // continuation bytes. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, the euro sign.
      char32_t value = b & (0x3f >> need);
      bool ok = true;
      for (std::size_t k = 1; k <= need; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        value = (value << 6) | (c & 0x3f);
      }
      // The smallest value each length may encode, indexed by `need`. It rejects overlong forms:
      // C0 80 decodes to 0, which is below 0x80, so it becomes U+FFFD and not a NUL. Surrogates
      // and values above 0x10FFFF are rejected with it.
      static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (ok && value >= kMin[need] && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff)) {
        cp = value;
        length = need + 1;
      }
    }
    visit(cp);
    i += length;
  }
}

}  // namespace

std::string_view description(Kind kind) {
  switch (kind) {
    case Kind::unsupportedSystemKey:
      return "That system key is not available.";
    case Kind::accessibility:
      return "Enable Accessibility for Pivra Companion to control this computer.";
    case Kind::display:
      return "The selected display is no longer available.";
    case Kind::textLength:
      return "The text is too long to send in one action.";
    case Kind::application:
      return "That application is not installed on this computer.";
    case Kind::eventCreation:
      return "The X server could not create an input event.";
    case Kind::modifiersHeld:
      return "Release Control, Alt and Super on this computer before sending text.";
    case Kind::ownWindow:
      return "The keyboard focus is on the Pivra Companion window on this computer. Click where "
             "you want to type, then try again.";
  }
  return {};
}

// The `kiv::` qualifier is needed because inside the class the name `description` finds the
// accessor, which hides the free function.
InputController::InputError::InputError(Kind kind)
    : kind_(kind), description_(kiv::description(kind)) {}
InputController::InputError::InputError(Kind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}
InputController::InputError InputController::InputError::unsupportedSystemKey(std::string text) {
  return InputError(Kind::unsupportedSystemKey, std::move(text));
}

ModifierFlags keyFlags(KivPhysicalKey key) {
  using K = KivPhysicalKey;
  switch (key) {
    case K::f1:
    case K::f2:
    case K::f3:
    case K::f4:
    case K::f5:
    case K::f6:
    case K::f7:
    case K::f8:
    case K::f9:
    case K::f10:
    case K::f11:
    case K::f12:
    case K::f13:
    case K::f14:
    case K::f15:
    case K::f16:
    case K::f17:
    case K::f18:
    case K::f19:
    case K::home:
    case K::end:
    case K::pageUp:
    case K::pageDown:
    case K::forwardDelete:
      return ModifierFlag::function;
    case K::numpad0:
    case K::numpad1:
    case K::numpad2:
    case K::numpad3:
    case K::numpad4:
    case K::numpad5:
    case K::numpad6:
    case K::numpad7:
    case K::numpad8:
    case K::numpad9:
    case K::numpadDecimal:
    case K::numpadMultiply:
    case K::numpadPlus:
    case K::numpadClear:
    case K::numpadDivide:
    case K::numpadEnter:
    case K::numpadMinus:
    case K::numpadEquals:
      return ModifierFlag::numericPad;
    case K::arrowLeft:
    case K::arrowRight:
    case K::arrowDown:
    case K::arrowUp:
      return ModifierFlag::function | ModifierFlag::numericPad;
    default:
      return 0;
  }
}

// The arrays are static because the returned span only points at them and must stay valid after
// the return. Their order matters, since `performActivate` takes the first ID that is installed. A
// value outside the enumeration gives an empty span, which ends there as an application error.
std::span<const std::string_view> InputController::desktopFileIDs(KivAppTarget target) {
  // Reverse-DNS IDs first (the application's own identifier as its desktop-file ID),
  // then the names the Linux packages of these applications install under. Safari
  // has no Linux build; GNOME Web, the WebKit browser, is its nearest.
  static constexpr std::array<std::string_view, 2> codex = {"com.openai.codex.desktop",
                                                            "codex.desktop"};
  static constexpr std::array<std::string_view, 3> claude = {
      "com.anthropic.claudefordesktop.desktop", "claude-desktop.desktop", "claude.desktop"};
  static constexpr std::array<std::string_view, 2> safari = {"com.apple.Safari.desktop",
                                                             "org.gnome.Epiphany.desktop"};
  switch (target) {
    case KivAppTarget::codex:
      return codex;
    case KivAppTarget::claude:
      return claude;
    case KivAppTarget::safari:
      return safari;
  }
  return {};
}

InputController::InputController(Ports ports) : ports_(std::move(ports)) {}

// A missing port and an unusable answer (zero, negative, infinite or NaN) both fall back to the
// default, so the comparison in `postClick` always has a positive, finite limit.
double InputController::doubleClickInterval() const {
  if (!ports_.doubleClickInterval) return defaultDoubleClickInterval;
  double interval = ports_.doubleClickInterval();
  return std::isfinite(interval) && interval > 0 ? interval : defaultDoubleClickInterval;
}

// The operation is copied out of the ports before it is called, so the callable stays alive for
// the whole call. Without such an operation the answer is false.
bool InputController::dropPendingInput() {
  const auto drop = ports_.events.dropPending;
  return drop && drop();
}

void InputController::forgetLastClick() {
  lastClick_ = LastClick{};
}

// The order of the steps matters. The checks for availability and for the display come first and
// throw before any state changes, so an input refused there leaves the click record intact. Then
// the click record is dropped where the kind requires it, the flush guard is armed, and the first
// matching branch handles the record.
std::optional<InputPoint> InputController::perform(const KivInput& input, std::uint32_t displayID,
                                                   ModifierFlags flags, bool leftButtonHeld,
                                                   std::optional<InputPoint> location) {
  const auto& events = ports_.events;
  // A port without an `available` operation is treated like one that answers no.
  if (!events.available || !events.available()) throw Error(Kind::accessibility);

  const auto& v = input.value;
  // The modifiers down on the computer's own keyboard already act on X events, so
  // the stream of moves skips the round trip that reads them. Everything that
  // presses modifiers (clicks, whose flags also decide the click count, wheels,
  // zoom steps, keys and text) reads them fresh: a modifier seen down earlier
  // and let go since would otherwise not be pressed.
  bool streamed = std::holds_alternative<KivInput::Move>(v) ||
                  std::holds_alternative<KivInput::MoveTracked>(v) ||
                  std::holds_alternative<KivInput::MoveAbsolute>(v);
  ModifierFlags outside = streamed || !events.outsideModifiers ? 0 : events.outsideModifiers();

  std::optional<InputRect> bounds;
  if (ports_.displayBounds) bounds = ports_.displayBounds(displayID);
  if (!bounds || bounds->isEmpty()) throw Error(Kind::display);
  const InputRect display = *bounds;

  // The working point, read only by the kinds that use it.
  auto workingPoint = [&] {
    std::optional<InputPoint> point = location;
    if (!point && events.pointerLocation) point = events.pointerLocation();
    if (!point) point = InputPoint{display.x + display.width / 2, display.y + display.height / 2};
    return clampInto(display, *point);
  };

  // Kinds that may sit between the clicks of a double click. Relative moves are listed because
  // they make their own distance check. Everything else, absolute moves included, breaks the
  // sequence, so a click after a key or a scroll counts from one again.
  bool keepsClick = std::holds_alternative<KivInput::Move>(v) ||
                    std::holds_alternative<KivInput::MoveTracked>(v) ||
                    std::holds_alternative<KivInput::Click>(v) ||
                    std::holds_alternative<KivInput::ClickCounted>(v) ||
                    std::holds_alternative<KivInput::ClickAt>(v);
  if (!keepsClick) forgetLastClick();

  flags |= outside;
  // Declared after the checks that throw, so a call refused by them flushes nothing. Every later
  // return or throw passes through its destructor.
  FlushAtEnd flushAtEnd{events.flush};

  // The deltas are fractions of the display's size: dx 0.25 on a display 1920 wide moves 480
  // points. The start is clamped into the selected display, so a pointer that is on another
  // display enters at the nearest edge. A delta that is not finite makes the whole move a no-op,
  // and larger ones are cut to one full display.
  auto relativeMove = [&](double dx, double dy) -> std::optional<InputPoint> {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
    dx = std::clamp(dx, -1.0, 1.0);
    dy = std::clamp(dy, -1.0, 1.0);
    InputPoint from = workingPoint();
    // Still on the pixel the last move left it on: go on from the unrounded point.
    if (placed_ && samePixel(*placed_, from)) from = clampInto(display, *placed_);
    // Works on unrounded values so that small steps add up. From x 100 with steps of 0.4, the
    // targets are 100.4, 100.8 and 101.2, which fall on pixels 100, 101 and 101. Restarting from
    // the whole pixel each time would stay at 100.
    InputPoint to = clampInto(display, {from.x + dx * display.width, from.y + dy * display.height});
    // The distance is measured from the remembered click, not from the previous move, so many tiny
    // moves together can end the sequence. Coming back within the slop afterwards does not restore
    // it.
    if (lastClick_.button &&
        std::hypot(to.x - lastClick_.location.x, to.y - lastClick_.location.y) > clickSlop)
      forgetLastClick();
    if (!events.move(PointerMotion{to, leftButtonHeld})) throw Error(Kind::eventCreation);
    // Recorded only after the port has accepted the move. A failed move leaves the earlier point,
    // which `samePixel` checks against the working point before it is used again.
    placed_ = to;
    return to;
  };
  // Maps 0 to 1 onto the first to the last pixel: with width 1920, x 1 gives offset 1919 and x 0.5
  // gives 959.5. Values outside the range are refused, not clamped, and the caller then posts
  // nothing.
  auto normalisedPoint = [&](double x, double y) -> std::optional<InputPoint> {
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1)
      return std::nullopt;
    return InputPoint{display.x + x * std::max(0.0, display.width - 1),
                      display.y + y * std::max(0.0, display.height - 1)};
  };

  if (auto* move = std::get_if<KivInput::Move>(&v)) return relativeMove(move->dx, move->dy);
  if (auto* move = std::get_if<KivInput::MoveTracked>(&v)) return relativeMove(move->dx, move->dy);
  if (auto* move = std::get_if<KivInput::MoveAbsolute>(&v)) {
    auto point = normalisedPoint(move->x, move->y);
    if (!point) return std::nullopt;
    if (!events.move(PointerMotion{*point, leftButtonHeld})) throw Error(Kind::eventCreation);
    // Absolute placements are remembered too, so a relative move that follows continues from their
    // fraction.
    placed_ = point;
    return point;
  }
  if (auto* click = std::get_if<KivInput::Click>(&v)) {
    postClick(click->button, flags, std::nullopt, workingPoint());
    return std::nullopt;
  }
  if (auto* click = std::get_if<KivInput::ClickCounted>(&v)) {
    postClick(click->button, flags, click->count, workingPoint());
    return std::nullopt;
  }
  if (auto* click = std::get_if<KivInput::ClickAt>(&v)) {
    auto point = normalisedPoint(click->x, click->y);
    if (!point) return std::nullopt;
    // A move that cannot be posted is skipped.
    if (events.move(PointerMotion{*point, false})) placed_ = point;
    postClick(KivMouseButton::left, flags, std::nullopt, *point);
    return point;
  }
  if (auto* scroll = std::get_if<KivInput::Scroll>(&v)) {
    this->scroll(scroll->dx, scroll->dy, flags);
    return std::nullopt;
  }
  if (auto* text = std::get_if<KivInput::Text>(&v)) {
    // Tested after the outside modifiers were merged in, so a key held on the computer's own
    // keyboard blocks text just as one held on the phone does.
    if (flags & kTextBlockingModifiers) throw Error(Kind::modifiersHeld);
    typeText(text->text, text->submit, flags, {});
    return std::nullopt;
  }
  if (auto* key = std::get_if<KivInput::Key>(&v)) {
    performKey(key->key, flags);
    return std::nullopt;
  }
  if (auto* activate = std::get_if<KivInput::Activate>(&v)) {
    performActivate(activate->target);
    return std::nullopt;
  }
  // Refused for every such record, with the same error as an application that is not installed.
  if (std::holds_alternative<KivInput::ActivateInstalledApp>(v)) throw Error(Kind::application);
  if (auto* key = std::get_if<KivInput::SystemKey>(&v)) {
    performSystemKey(key->key, flags);
    return std::nullopt;
  }
  if (auto* gesture = std::get_if<KivInput::Magnify>(&v)) {
    magnify(gesture->phase, gesture->amount, flags);
    return std::nullopt;
  }
  // keyboardState, pointerState, dictation and releaseKeys belong to other components.
  return std::nullopt;
}

// Decides the click count and posts the click. An explicit count from the phone wins; otherwise
// the count grows from the remembered click. To follow on, a click needs the same button, exactly
// the same flags, and to be near enough in time and place. With no click remembered, `button` is
// empty and matches nothing, so counting starts at one.
void InputController::postClick(KivMouseButton button, ModifierFlags flags,
                                std::optional<std::int64_t> given, InputPoint point) {
  double now = ports_.clock ? ports_.clock() : 0;
  // Whether this click follows the remembered one closely enough to count on
  // from it. The one decision, with the desktop's interval, is passed to the
  // port, which posts a single click for it.
  const bool follows =
      lastClick_.button == button && lastClick_.flags == flags &&
      now - lastClick_.time <= doubleClickInterval() &&
      std::hypot(point.x - lastClick_.location.x, point.y - lastClick_.location.y) <= clickSlop;
  int count = 1;
  bool continues = false;
  if (given) {
    // Out-of-range counts are brought to the nearest allowed value: 0 becomes 1 and 7 becomes 3.
    // The clamp runs on 64 bits, before the narrowing to int.
    count = static_cast<int>(std::clamp<std::int64_t>(*given, 1, 3));
    // An explicit count continues a sequence only when the remembered click was exactly one lower.
    // A count of 2 with no click before it is therefore passed on as 2 with `continues` false.
    continues = count > 1 && follows && lastClick_.count == count - 1;
  } else if (follows) {
    // Quick clicks count 1, 2, 3 and then stay at 3; a fourth does not start over.
    count = std::min(lastClick_.count + 1, 3);
    continues = true;
  }
  // Kept for the failure path: a click that was not posted must not raise the count of the next
  // one.
  LastClick before = lastClick_;
  lastClick_ = LastClick{button, point, now, flags, count};
  int xButton = button == KivMouseButton::right ? PointerButton::right : PointerButton::left;
  if (!ports_.events.click(PointerClick{xButton, count, flags, continues, point})) {
    lastClick_ = before;
    throw Error(Kind::eventCreation);
  }
}

void InputController::scroll(double dx, double dy, ModifierFlags flags) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  // Whole pixels, as the phone's deltas are; the remainder of a wheel click is kept
  // for the next scroll in the same direction, so slow scrolls add up.
  auto pixels = [](double d) { return std::trunc(std::clamp(d, -1000.0, 1000.0)); };
  // Adds the delta to the carried pixels and takes out whole wheel clicks. With 40 pixels per
  // click, 25 gives no click and carries 25; another 25 makes 50, which gives one click and
  // carries 10. A change of direction drops the carry first, so the new direction does not have to
  // work it off. A zero delta leaves the carry alone, which keeps one axis unaffected by scrolls
  // on the other.
  auto clicksOf = [](double& remainder, double delta) {
    if (delta == 0) return 0;
    if ((remainder > 0) != (delta > 0)) remainder = 0;
    remainder += delta;
    auto clicks = static_cast<int>(std::trunc(remainder / scrollPixelsPerClick));
    remainder -= clicks * scrollPixelsPerClick;
    return clicks;
  };
  // A pause longer than a gesture's own ends it: its remainder is dropped.
  const double now = ports_.clock ? ports_.clock() : 0;
  // The negated comparison also treats a NaN time difference as a pause. The first scroll takes
  // this path as well, because no earlier time is stored.
  if (!lastScroll_ || !(now - *lastScroll_ <= scrollGestureGap)) {
    scrollRemainderX_ = 0;
    scrollRemainderY_ = 0;
  }
  lastScroll_ = now;
  int vertical = clicksOf(scrollRemainderY_, pixels(dy));
  int horizontal = clicksOf(scrollRemainderX_, pixels(dx));
  // Positive vertical pixels scroll up (towards the top), positive horizontal left.
  postWheel(PointerButton::wheelUp, PointerButton::wheelDown, vertical, flags);
  postWheel(PointerButton::wheelLeft, PointerButton::wheelRight, horizontal, flags);
}

// The sign of `clicks` picks the button and its size the number of press and release pairs. With
// zero the loop does not run, so the button chosen for it is irrelevant.
void InputController::postWheel(int upButton, int downButton, int clicks, ModifierFlags flags) {
  int button = clicks > 0 ? upButton : downButton;
  for (int i = 0; i < std::abs(clicks); ++i) {
    // A wheel click that cannot be posted is dropped, as a scroll event would be.
    if (!ports_.events.button(PointerButtonEvent{button, true, flags})) return;
    ports_.events.button(PointerButtonEvent{button, false, flags});
  }
}

// Collects magnification the way scrolling collects pixels, but opposite amounts cancel here
// instead of resetting: 0.15 and then -0.3 leaves -0.15. An amount of 0.3 gives one click and
// carries about 0.1. Unlike a wheel scroll, a press that cannot be posted throws.
void InputController::magnify(KivGesturePhase phase, double amount, ModifierFlags flags) {
  if (!std::isfinite(amount)) return;
  if (phase == KivGesturePhase::began) zoomRemainder_ = 0;
  // Limits one record to at most five clicks, since the carried part is always smaller than one
  // click.
  zoomRemainder_ += std::clamp(amount, -1.0, 1.0);
  auto clicks = static_cast<int>(std::trunc(zoomRemainder_ / magnificationPerClick));
  zoomRemainder_ -= clicks * magnificationPerClick;
  // Cleared only after the clicks were computed, so the amount that arrives with the end of the
  // gesture still counts.
  if (phase == KivGesturePhase::ended) zoomRemainder_ = 0;
  int button = clicks > 0 ? PointerButton::wheelUp : PointerButton::wheelDown;
  for (int i = 0; i < std::abs(clicks); ++i) {
    if (!ports_.events.button(PointerButtonEvent{button, true, flags | ModifierFlag::control}))
      throw Error(Kind::eventCreation);
    ports_.events.button(PointerButtonEvent{button, false, flags | ModifierFlag::control});
  }
}

// Turns the port's false into an exception, so the key helpers need no result checks of their own.
void InputController::postKey(const KeyEvent& event) {
  if (!ports_.events.key(event)) throw Error(Kind::eventCreation);
}

namespace {

// Addresses the key by its position on the keyboard and adds the flags that key itself carries, so
// an arrow goes out with both the Fn and the numeric pad bits.
KeyEvent physicalTap(KivPhysicalKey key, ModifierFlags flags) {
  return KeyEvent{x11Keycode(key).value_or(0), 0, KeyAction::tap, flags | keyFlags(key), false};
}
// Addresses the key by the symbol it produces: the keycode stays 0 and the keysym is filled in,
// the reverse of `physicalTap`. No `keyFlags` are added.
KeyEvent symbolTap(std::uint32_t keysym, ModifierFlags flags) {
  return KeyEvent{0, keysym, KeyAction::tap, flags, false};
}

}  // namespace

// Two routes are used: keys named by position go through `physicalTap`, shortcuts and desktop
// actions through `symbolTap`. The held flags stay on in both, so a shortcut pressed with Shift
// down also carries Shift.
void InputController::performKey(KivKey key, ModifierFlags flags) {
  using P = KivPhysicalKey;
  switch (key) {
    case KivKey::enter:
      return postKey(physicalTap(P::returnKey, flags));
    case KivKey::escape:
      return postKey(physicalTap(P::escape, flags));
    case KivKey::tab:
      return postKey(physicalTap(P::tab, flags));
    case KivKey::backspace:
      return postKey(physicalTap(P::delete_, flags));
    case KivKey::arrowUp:
      return postKey(physicalTap(P::arrowUp, flags));
    case KivKey::arrowDown:
      return postKey(physicalTap(P::arrowDown, flags));
    case KivKey::arrowLeft:
      return postKey(physicalTap(P::arrowLeft, flags));
    case KivKey::arrowRight:
      return postKey(physicalTap(P::arrowRight, flags));
    // The command shortcuts go by symbol, so they work on every layout.
    case KivKey::commandA:
      return postKey(symbolTap(Keysym::a, flags | ModifierFlag::control));
    case KivKey::commandC:
      return postKey(symbolTap(Keysym::c, flags | ModifierFlag::control));
    case KivKey::commandV:
      return postKey(symbolTap(Keysym::v, flags | ModifierFlag::control));
    case KivKey::commandZ:
      return postKey(symbolTap(Keysym::z, flags | ModifierFlag::control));
    case KivKey::missionControl:
    case KivKey::applicationWindows:
      return postKey(symbolTap(Keysym::superL, flags));
    case KivKey::spaceLeft:
      return postKey(symbolTap(Keysym::left, flags | ModifierFlag::control | ModifierFlag::option));
    case KivKey::spaceRight:
      return postKey(
          symbolTap(Keysym::right, flags | ModifierFlag::control | ModifierFlag::option));
    case KivKey::commandSpace:
      return postKey(symbolTap(Keysym::search, flags));
    case KivKey::space:
      return postKey(physicalTap(P::space, flags));
  }
}

// The two keys without a counterpart here throw with a sentence for the user before anything is
// posted. The window overview and the search key send the same symbols as their `performKey`
// counterparts, so a change to one mapping belongs in both.
void InputController::performSystemKey(KivSystemKey key, ModifierFlags flags) {
  switch (key) {
    case KivSystemKey::dictation:
      throw InputError::unsupportedSystemKey(std::string(kDictationText));
    case KivSystemKey::focus:
      throw InputError::unsupportedSystemKey(std::string(kFocusText));
    case KivSystemKey::missionControl:
      return postKey(symbolTap(Keysym::superL, flags));
    case KivSystemKey::spotlight:
      return postKey(symbolTap(Keysym::search, flags));
    case KivSystemKey::brightnessDown:
      return postKey(symbolTap(Keysym::monBrightnessDown, flags));
    case KivSystemKey::brightnessUp:
      return postKey(symbolTap(Keysym::monBrightnessUp, flags));
    case KivSystemKey::previousTrack:
      return postKey(symbolTap(Keysym::audioPrev, flags));
    case KivSystemKey::playPause:
      return postKey(symbolTap(Keysym::audioPlay, flags));
    case KivSystemKey::nextTrack:
      return postKey(symbolTap(Keysym::audioNext, flags));
    case KivSystemKey::mute:
      return postKey(symbolTap(Keysym::audioMute, flags));
    case KivSystemKey::volumeDown:
      return postKey(symbolTap(Keysym::audioLowerVolume, flags));
    case KivSystemKey::volumeUp:
      return postKey(symbolTap(Keysym::audioRaiseVolume, flags));
  }
}

void InputController::performActivate(KivAppTarget target) {
  // A copy: launching may lead the owner to drop this controller.
  const Applications apps = ports_.applications;
  if (!apps.isInstalled || !apps.launch) throw Error(Kind::application);
  for (auto id : desktopFileIDs(target)) {
    std::string desktopFileID(id);
    if (!apps.isInstalled(desktopFileID)) continue;
    // A failed launch ends the search: the remaining IDs are tried only when an earlier one is not
    // installed.
    if (!apps.launch(desktopFileID)) throw Error(Kind::application);
    return;
  }
  throw Error(Kind::application);
}

// Works in two stages: decode, split and check everything, then post `before`, the chunks and the
// optional Return, in that order. The port can still refuse an event in the second stage, and what
// was posted up to then stays posted.
void InputController::typeText(std::string_view text, bool submit, ModifierFlags flags,
                               std::vector<KeyEvent> before) {
  // Build everything first: nothing is posted when any part cannot be typed.
  std::size_t units = 0;
  // The limit counts UTF-16 units, so a scalar above 0xFFFF, such as an emoji, counts as two.
  // Characters that are later left out count as well.
  forEachScalar(text, [&](char32_t cp) { units += cp > 0xffff ? 2 : 1; });
  if (units > maxTextUnits) throw Error(Kind::textLength);

  std::vector<std::vector<std::uint32_t>> chunks;
  std::vector<std::uint32_t> pending;
  std::size_t pendingUnits = 0;
  bool afterCarriageReturn = false;
  forEachScalar(text, [&](char32_t cp) {
    std::size_t scalarUnits = cp > 0xffff ? 2 : 1;
    // Closes the chunk before the scalar that would overflow it, so a two-unit scalar is never
    // split: at 19 units an emoji opens the next chunk. Text of 45 plain letters gives chunks of
    // 20, 20 and 5.
    if (pendingUnits + scalarUnits > chunkUnits) {
      chunks.push_back(std::move(pending));
      pending.clear();
      pendingUnits = 0;
    }
    pendingUnits += scalarUnits;
    // This state lives outside the chunks, so a CR LF pair is recognised even when the boundary
    // falls between its two characters.
    bool lineFeedAfterReturn = afterCarriageReturn && cp == U'\n';
    afterCarriageReturn = cp == U'\r';
    if (lineFeedAfterReturn) return;  // CR LF is one Return
    // Other control characters have no key and are left out.
    if (auto keysym = keysymForCodePoint(cp)) pending.push_back(*keysym);
  });
  if (!pending.empty()) chunks.push_back(std::move(pending));
  // Skipped characters use up units without adding a keysym, so a run of them can close a chunk
  // with nothing in it. Such chunks are removed so the port is not called with an empty list.
  chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](auto& c) { return c.empty(); }),
               chunks.end());

  const auto& events = ports_.events;
  for (const auto& chunk : chunks)
    for (auto keysym : chunk)
      if (!events.canType || !events.canType(keysym)) throw Error(Kind::eventCreation);
  // Checked here and not at the final tap, because by then the text would already have been typed.
  if (submit && !x11Keycode(KivPhysicalKey::returnKey)) throw Error(Kind::eventCreation);

  for (const auto& event : before) postKey(event);
  for (const auto& chunk : chunks)
    if (!events.typeText(chunk, flags)) throw Error(Kind::eventCreation);
  if (submit) postKey(physicalTap(KivPhysicalKey::returnKey, flags));
}

// Passes the deletions to `typeText` as its `before` events instead of posting them here. They go
// out only once the new text has proved typeable, so a text refused for its length or characters
// leaves the old one in place.
void InputController::replaceText(int deleteCount, std::string_view text, ModifierFlags flags) {
  const auto& events = ports_.events;
  if (!events.available || !events.available()) throw Error(Kind::accessibility);
  // Must come before the vector is built, because a negative count converted to `size_t` would ask
  // for an enormous size. Zero is allowed and only types the text.
  if (deleteCount < 0 || deleteCount > maxReplaceDeletions) throw Error(Kind::textLength);
  if (events.outsideModifiers) flags |= events.outsideModifiers();
  if (flags & kTextBlockingModifiers) throw Error(Kind::modifiersHeld);
  FlushAtEnd flushAtEnd{events.flush};
  std::vector<KeyEvent> deletions(static_cast<std::size_t>(deleteCount),
                                  physicalTap(KivPhysicalKey::delete_, flags));
  typeText(text, false, flags, std::move(deletions));
}

}  // namespace kiv
