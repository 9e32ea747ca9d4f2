/*
 * Feeds single inputs to InputController and compares what reaches a simulated display server. The
 * fixture's perform() passes the display, held modifiers, button state and working point along;
 * the controller answers with the point it moved to, or throws an InputError that errorOf turns
 * into a kind. Many tests are tables whose rows each get a new Fixture, while the click count test
 * runs its steps through one, because each step depends on the click before it. Time is a plain
 * field advanced by hand. The last test checks the key tables without a controller.
 */
#include "input/InputController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "input/PhysicalKeyMap.h"
#include "platform/input/SimulatedInputEvents.h"
#include "platform/x11/keyboard/X11KeyCodes.h"

namespace kiv {
namespace {

using Kind = InputController::InputError::Kind;
namespace F = ModifierFlag;

constexpr std::uint32_t kMain = 1;
constexpr std::uint32_t kRight = 2;  // a second display right of the main one

// ports() runs while the controller is being built and uses sim, so the controller must stay the
// last member: the others are initialised before it in order of declaration. The lambdas hold
// this, so a change to now, displays or installed is seen at the controller's next call.
struct Fixture {
  SimulatedInputEvents sim;
  double now = 100;
  std::map<std::uint32_t, InputRect> displays{{kMain, {0, 0, 1920, 1080}},
                                              {kRight, {1920, 0, 1280, 800}}};
  std::set<std::string> installed;
  std::vector<std::string> launched;
  InputController controller{ports()};

  InputController::Ports ports() {
    InputController::Ports p;
    p.events = sim.port();
    // An id missing from the map gives no bounds, which the controller reports as Kind::display.
    // Tests clear the map to take the displays away.
    p.displayBounds = [this](std::uint32_t id) -> std::optional<InputRect> {
      auto it = displays.find(id);
      if (it == displays.end()) return std::nullopt;
      return it->second;
    };
    p.clock = [this] { return now; };
    p.doubleClickInterval = [] { return 0.5; };
    p.applications.isInstalled = [this](const std::string& id) { return installed.count(id) > 0; };
    p.applications.launch = [this](const std::string& id) {
      launched.push_back(id);
      return true;
    };
    return p;
  }

  // The working point defaults to {500, 500}; pass nullopt to make the controller read the
  // simulated pointer instead. A true held turns moves into drags.
  std::optional<InputPoint> perform(KivInput::Value value, ModifierFlags flags = 0,
                                    std::optional<InputPoint> at = InputPoint{500, 500},
                                    bool held = false, std::uint32_t display = kMain) {
    return controller.perform(KivInput{std::move(value)}, display, flags, held, at);
  }
  // The error kind `fn` throws, or none.
  template <typename Fn>
  std::optional<Kind> errorOf(Fn fn) {
    try {
      fn();
    } catch (const InputController::InputError& error) {
      return error.kind();
    }
    return std::nullopt;
  }
};

// Names a key by its position: keycode set, keysym 0. The symbol() helper below is the reverse,
// with the keysym set and the keycode 0.
KeyEvent tap(std::uint8_t keycode, ModifierFlags flags = 0) {
  return KeyEvent{keycode, 0, KeyAction::tap, flags, false};
}
KeyEvent symbol(std::uint32_t keysym, ModifierFlags flags = 0) {
  return KeyEvent{0, keysym, KeyAction::tap, flags, false};
}
// There is no X keycode for Fn, and value() would throw for it, so use this for the other keys.
std::uint8_t code(KivPhysicalKey key) {
  return x11Keycode(key).value();
}
std::vector<std::uint32_t> keysyms(std::u32string_view text) {
  std::vector<std::uint32_t> out;
  // value() throws for a character without a keysym, so expected texts must be typable throughout.
  for (char32_t c : text) out.push_back(keysymForCodePoint(c).value());
  return out;
}

TEST(InputController, MovesClampIntoTheDisplayAndReportThePoint) {
  // A row without an expected point means the input is ignored: no point returned and no event
  // posted.
  struct Row {
    const char* what;
    KivInput::Value input;
    std::optional<InputPoint> from;
    bool held;
    std::uint32_t display;
    std::optional<InputPoint> expected;
  };
  const double nan = std::nan("");
  // Deltas are fractions of the display size: 1.0 x 1920 from x 0 gives 1920, clamped to 1919.
  // Absolute values run over the size minus 1, so 1.0 is 1919 itself; on the right display, 800
  // high and starting at 1920, (0, 1) is {1920, 799}. Values out of range differ too: a delta of
  // -7 is cut to -1, while an absolute 1.0000001 is refused.
  const Row rows[] = {
      {"full move right from the left edge stops at maxX - 1",
       KivInput::Move{1.0, 0},
       {{0, 500}},
       false,
       kMain,
       {{1919, 500}}},
      {"a further move right stays there",
       KivInput::Move{0.5, 0},
       {{1919, 500}},
       false,
       kMain,
       {{1919, 500}}},
      {"deltas beyond one display are clamped to one",
       KivInput::Move{-7, -7},
       {{500, 500}},
       false,
       kMain,
       {{0, 0}}},
      {"tracked moves behave alike",
       KivInput::MoveTracked{{}, 3, 0.25, 0.5},
       {{0, 0}},
       false,
       kMain,
       {{480, 540}}},
      {"absolute (1,1) reaches the last pixel",
       KivInput::MoveAbsolute{{}, 1, 1.0, 1.0},
       std::nullopt,
       false,
       kMain,
       {{1919, 1079}}},
      {"absolute on the right display is offset",
       KivInput::MoveAbsolute{{}, 1, 0, 1.0},
       std::nullopt,
       false,
       kRight,
       {{1920, 799}}},
      {"absolute just above 1 is ignored", KivInput::MoveAbsolute{{}, 1, 1.0000001, 0.5},
       std::nullopt, false, kMain, std::nullopt},
      {"a NaN delta is ignored", KivInput::Move{nan, 0}, {{5, 5}}, false, kMain, std::nullopt},
      {"an outside working point is clamped first",
       KivInput::Move{0, 0},
       {{-40, 5000}},
       false,
       kMain,
       {{0, 1079}}},
      {"a held button makes a drag",
       KivInput::Move{0.001, 0},
       {{100, 100}},
       true,
       kMain,
       {{101.92, 100}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    auto result = f.perform(row.input, 0, row.from, row.held, row.display);
    EXPECT_EQ(result, row.expected);
    auto events = f.sim.take();
    if (!row.expected) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    // The event holds the same unrounded point that was returned, 101.92 in the drag row, and its
    // second value tells whether the move is a drag.
    EXPECT_EQ(std::get<PointerMotion>(events[0]), (PointerMotion{*row.expected, row.held}));
  }
}

TEST(InputController, WorkingPointComesFromTheRealPointerOrTheCentre) {
  Fixture f;
  f.sim.state().pointer = InputPoint{10, 20};
  EXPECT_EQ(f.perform(KivInput::Move{0, 0}, 0, std::nullopt), (InputPoint{10, 20}));
  EXPECT_EQ(f.sim.state().pointerReads, 1);
  f.sim.state().pointer.reset();
  // With no pointer to read, the middle of the display is taken: 1920 / 2 and 1080 / 2.
  EXPECT_EQ(f.perform(KivInput::Move{0, 0}, 0, std::nullopt), (InputPoint{960, 540}));
  // What presses modifiers reads the ones held on the computer's keyboard now:
  // scrolls (and zoom steps) as well as keys.
  f.sim.take();
  // The calls below pass flags of 0, so the Shift in their events can only come from these outside
  // modifiers.
  f.sim.state().outsideModifiers = F::shift;
  f.perform(KivInput::Scroll{0, 40});
  EXPECT_EQ(std::get<PointerButtonEvent>(f.sim.take().at(0)).flags, F::shift);
  f.perform(KivInput::Key{KivKey::space});
  EXPECT_EQ(std::get<KeyEvent>(f.sim.take().at(0)).flags, F::shift);
}

// The server keeps the pointer on whole pixels; moves smaller than a pixel add
// up as long as the pointer stays where the last move left it.
TEST(InputController, SubPixelMovesAddUpWhileThePointerStaysPut) {
  const double px = 1.0 / 1920, py = 1.0 / 1080;  // one pixel of the main display
  struct Row {
    const char* what;
    std::vector<KivInput::Value> inputs;
    bool callerGivesPointer;  // the model passes the pointer it sees, else the port is read
    std::optional<InputPoint> movedAway;  // someone else moves the pointer before the last input
    InputPoint expected;                  // where the last input placed it, unrounded
  };
  const auto repeated = [](KivInput::Value input, int times) {
    return std::vector<KivInput::Value>(times, input);
  };
  // Twenty moves of 0.576 px add up to 11.52, hence 511.52. Rounding after each move would step a
  // whole pixel every time and reach 520, while the 0.384 px moves would never leave 500. The
  // absolute row starts at 0.5 x 1919 = 959.5, less 0.4 px gives 959.1. In the last row the first
  // move's 0.4 px is dropped, because the pointer no longer stands where that move left it.
  const Row rows[] = {
      {"twenty moves of 0.576 x 0.324 px",
       repeated(KivInput::Move{0.576 * px, 0.324 * py}, 20),
       false,
       std::nullopt,
       {511.52, 506.48}},
      {"the same as tracked moves with the pointer given",
       repeated(KivInput::MoveTracked{{}, 1, 0.576 * px, 0.324 * py}, 20),
       true,
       std::nullopt,
       {511.52, 506.48}},
      {"ten moves of 0.384 px",
       repeated(KivInput::Move{0.384 * px, 0}, 10),
       false,
       std::nullopt,
       {503.84, 500}},
      {"back and forth by 0.3 px comes back",
       {KivInput::Move{0.3 * px, 0}, KivInput::Move{0.3 * px, 0}, KivInput::Move{-0.3 * px, 0},
        KivInput::Move{-0.3 * px, 0}},
       true,
       std::nullopt,
       {500, 500}},
      {"an absolute point keeps its fraction",
       {KivInput::MoveAbsolute{{}, 1, 0.5, 0.5}, KivInput::Move{-0.4 * px, 0}},
       false,
       std::nullopt,
       {959.1, 539.5}},
      {"a pointer moved by someone else starts afresh",
       {KivInput::Move{0.4 * px, 0.4 * py}, KivInput::Move{0.4 * px, 0}},
       false,
       InputPoint{800, 300},
       {800.4, 300}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.sim.state().pointer = InputPoint{500, 500};
    std::optional<InputPoint> last;
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      if (row.movedAway && i + 1 == row.inputs.size()) f.sim.state().pointer = row.movedAway;
      // The point given is the rounded one the simulator holds, so the controller has to recognise
      // it as its own last position and go on from the exact fraction.
      const std::optional<InputPoint> given =
          row.callerGivesPointer ? f.sim.state().pointer : std::nullopt;
      last = f.perform(row.inputs[i], 0, given);
    }
    ASSERT_TRUE(last);
    // Sums of such fractions are not exact in binary, hence the tolerance. The simulated pointer
    // below is compared exactly, since it must sit on a whole pixel.
    EXPECT_NEAR(last->x, row.expected.x, 1e-6);
    EXPECT_NEAR(last->y, row.expected.y, 1e-6);
    EXPECT_EQ(f.sim.state().pointer,
              (InputPoint{std::round(row.expected.x), std::round(row.expected.y)}));
  }
}

TEST(InputController, AutomaticClickCountsFollowTimeButtonFlagsAndDistance) {
  struct Step {
    const char* what;
    double after;  // seconds since the previous step
    KivInput::Value input;
    ModifierFlags flags;
    InputPoint at;
    std::optional<PointerClick> expected;  // none: not a click
  };
  // The steps build on each other, so their order matters. The interval is 0.5 s and the distance
  // limit 5 points: {102, 103} is about 3.6 from {100, 100} and still makes the third click. A
  // move of 0.001 is 1.92 px and keeps the record, while 0.01 is 19.2 px and clears it. The count
  // stops at 3, and counted clicks are brought into the range 1 to 3: 0 becomes 1 and 7 becomes 3.
  const Step steps[] = {
      {"first click", 0, KivInput::Click{KivMouseButton::left}, 0, {100, 100}, {{1, 1, 0}}},
      {"second within the interval", 0.3, KivInput::Click{}, 0, {100, 100}, {{1, 2, 0, true}}},
      {"third", 0.3, KivInput::Click{}, 0, {102, 103}, {{1, 3, 0, true}}},
      {"a fourth counts three again", 0.3, KivInput::Click{}, 0, {100, 100}, {{1, 3, 0, true}}},
      {"a right click starts over",
       0.1,
       KivInput::Click{KivMouseButton::right},
       0,
       {100, 100},
       {{3, 1, 0}}},
      {"left again is a single click", 0.1, KivInput::Click{}, 0, {100, 100}, {{1, 1, 0}}},
      {"other flags make a single click",
       0.1,
       KivInput::Click{},
       F::shift,
       {100, 100},
       {{1, 1, F::shift}}},
      {"a small move keeps the record", 0.1, KivInput::Move{0.001, 0}, 0, {100, 100}, {}},
      {"so the click doubles",
       0.1,
       KivInput::Click{},
       F::shift,
       {101.92, 100},
       {{1, 2, F::shift, true}}},
      {"a move over 5 points forgets it", 0.1, KivInput::Move{0.01, 0}, 0, {101.92, 100}, {}},
      {"so the next click is single",
       0.1,
       KivInput::Click{},
       F::shift,
       {121.12, 100},
       {{1, 1, F::shift}}},
      {"too late for a double click",
       0.6,
       KivInput::Click{},
       F::shift,
       {121.12, 100},
       {{1, 1, F::shift}}},
      {"a counted click of 0 counts 1",
       0.1,
       KivInput::ClickCounted{KivMouseButton::left, 0},
       0,
       {0, 0},
       {{1, 1, 0}}},
      {"a counted click of 2 right after it continues it",
       0.1,
       KivInput::ClickCounted{KivMouseButton::left, 2},
       0,
       {0, 0},
       {{1, 2, 0, true}}},
      {"a counted click of 7 counts 3, and continues the double click",
       0.1,
       KivInput::ClickCounted{KivMouseButton::left, 7},
       0,
       {0, 0},
       {{1, 3, 0, true}}},
      {"and is remembered for the next automatic one",
       0.1,
       KivInput::Click{},
       0,
       {0, 0},
       {{1, 3, 0, true}}},
      {"a key forgets the last click", 0.1, KivInput::Key{KivKey::space}, 0, {0, 0}, {}},
      {"so this click is single", 0.1, KivInput::Click{}, 0, {0, 0}, {{1, 1, 0}}},
  };
  Fixture f;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.now += step.after;
    f.perform(step.input, step.flags, step.at);
    // Drained before the check for an expected click, so that the event of a move or a key does
    // not end up in the next step.
    auto events = f.sim.take();
    if (!step.expected) continue;
    ASSERT_EQ(events.size(), 1u);
    // The click goes where the working point is.
    PointerClick expected = *step.expected;
    expected.point = step.at;
    EXPECT_EQ(std::get<PointerClick>(events[0]), expected);
    EXPECT_EQ(f.controller.lastClick().count, step.expected->count);
    EXPECT_EQ(f.controller.lastClick().location, step.at);
  }
}

TEST(InputController, ClickAtMovesThenClicksAndKeepsCounting) {
  Fixture f;
  f.sim.state().outsideModifiers = 0;
  EXPECT_EQ(f.perform(KivInput::ClickAt{0.5, 0.5}), (InputPoint{959.5, 539.5}));
  f.now += 0.2;
  // This click comes 0.2 s later at the same point, so it counts 2. The working point can be left
  // out because the input brings its own.
  f.perform(KivInput::ClickAt{0.5, 0.5}, 0, std::nullopt, /*held=*/true);
  auto events = f.sim.take();
  ASSERT_EQ(events.size(), 4u);
  // The move is never a drag, even while the button is held.
  EXPECT_EQ(std::get<PointerMotion>(events[2]), (PointerMotion{{959.5, 539.5}, false}));
  EXPECT_EQ(std::get<PointerClick>(events[3]),
            (PointerClick{1, 2, 0, true, InputPoint{959.5, 539.5}}));
  // A coordinate outside 0 to 1 drops the whole input: neither the move nor the click goes out.
  EXPECT_FALSE(f.perform(KivInput::ClickAt{-0.1, 0.5}));
  EXPECT_TRUE(f.sim.take().empty());
}

TEST(InputController, AFailedClickIsAnErrorAndLeavesTheRecord) {
  Fixture f;
  f.perform(KivInput::Click{});
  auto before = f.controller.lastClick();
  // This click would have counted 2. As it fails, the record keeps the first click, from which the
  // next count is worked out.
  f.sim.state().failNext = SimulatedInputEvents::Kind::click;
  EXPECT_EQ(f.errorOf([&] { f.perform(KivInput::Click{}); }), Kind::eventCreation);
  EXPECT_EQ(f.controller.lastClick(), before);
  // What was posted is flushed whatever happened.
  EXPECT_TRUE(std::holds_alternative<Flushed>(f.sim.state().events.back()));
}

// Wheel clicks of a scroll, as (button, clicks); every click is a down and an up.
std::vector<std::pair<int, int>> wheelClicks(const std::vector<RecordedInput>& events,
                                             ModifierFlags* flags = nullptr) {
  // std::get throws on anything but a button event, so this also checks that a scroll posts
  // nothing else.
  std::vector<std::pair<int, int>> out;
  for (const auto& e : events) {
    const auto& b = std::get<PointerButtonEvent>(e);
    if (flags) *flags = b.flags;
    if (!b.down) continue;
    // Only neighbouring clicks of the same button are merged, so a change of button and back would
    // show as three entries.
    if (!out.empty() && out.back().first == b.button)
      ++out.back().second;
    else
      out.push_back({b.button, 1});
  }
  return out;
}

TEST(InputController, ScrollPixelsBecomeWheelClicksWithoutLosingSlowScrolls) {
  using P = std::vector<std::pair<int, int>>;
  struct Row {
    const char* what;
    std::vector<std::pair<double, double>> scrolls;  // (dx, dy) in order
    P expected;
  };
  // One click is 40 pixels, so -85 gives two and leaves 5 over. 5000 is cut to 1000, which is 25
  // clicks, and -3.7 becomes -3, too little for one. 15 + 15 + 15 = 45 reaches a click on the
  // third scroll. After 30 up, the 30 down starts from nothing and 15 more makes 45, one click
  // down; plain adding would end at -15 with no click. A NaN on one axis drops the other axis's
  // 100 as well.
  const Row rows[] = {
      {"40 pixels up is one click of button 4", {{0, 40}}, {{4, 1}}},
      {"down is button 5", {{0, -85}}, {{5, 2}}},
      {"a huge scroll is clamped to 1000 pixels, fractions dropped", {{5000, -3.7}}, {{6, 25}}},
      {"slow scrolls add up", {{0, 15}, {0, 15}, {0, 15}}, {{4, 1}}},
      {"a change of direction starts over", {{0, 30}, {0, -30}, {0, -15}}, {{5, 1}}},
      {"horizontal right is button 7", {{-120, 0}}, {{7, 3}}},
      {"NaN is ignored", {{std::nan(""), 100}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    for (auto [dx, dy] : row.scrolls) f.perform(KivInput::Scroll{dx, dy});
    EXPECT_EQ(wheelClicks(f.sim.take()), row.expected);
  }
  Fixture f;
  ModifierFlags flags = 0;
  f.perform(KivInput::Scroll{0, 40}, F::shift);
  wheelClicks(f.sim.take(), &flags);
  EXPECT_EQ(flags, F::shift);
}

TEST(InputController, MagnifyBecomesControlWheelClicks) {
  Fixture f;
  ModifierFlags flags = 0;
  // A wheel click stands for 0.2 of magnification, so 1.0 gives five; 2.5 without the clamp would
  // give twelve.
  f.perform(KivInput::Magnify{KivGesturePhase::began, 2.5});  // clamped to 1.0
  EXPECT_EQ(wheelClicks(f.sim.take(), &flags), (std::vector<std::pair<int, int>>{{4, 5}}));
  EXPECT_EQ(flags, F::control);
  f.perform(KivInput::Magnify{KivGesturePhase::changed, -0.1});
  f.perform(KivInput::Magnify{KivGesturePhase::changed, -0.15});
  EXPECT_EQ(wheelClicks(f.sim.take()), (std::vector<std::pair<int, int>>{{5, 1}}));
  // The end drops the remainder, so the next gesture starts from nothing.
  f.perform(KivInput::Magnify{KivGesturePhase::ended, 0.15});
  // Had the 0.15 been kept, this 0.1 would bring it to 0.25 and post a click.
  f.perform(KivInput::Magnify{KivGesturePhase::began, 0.1});
  f.perform(KivInput::Magnify{KivGesturePhase::changed, std::nan("")});
  EXPECT_TRUE(f.sim.take().empty());
}

TEST(InputController, KeysAndShortcutsPostTheirLinuxEvents) {
  using P = KivPhysicalKey;
  const ModifierFlags arrow = F::function | F::numericPad;
  struct Row {
    KivKey key;
    ModifierFlags held;
    KeyEvent expected;
  };
  // Plain keys go by keycode, shortcuts by keysym, which names a symbol and not a place on the
  // keyboard. Command becomes Control, arrows bring their own flags, and modifiers held by the
  // caller are added: commandC with Shift held carries Control and Shift.
  const Row rows[] = {
      {KivKey::enter, 0, tap(code(P::returnKey))},
      {KivKey::escape, 0, tap(code(P::escape))},
      {KivKey::tab, 0, tap(code(P::tab))},
      {KivKey::backspace, 0, tap(code(P::delete_))},
      {KivKey::arrowUp, 0, tap(code(P::arrowUp), arrow)},
      {KivKey::arrowDown, 0, tap(code(P::arrowDown), arrow)},
      {KivKey::arrowLeft, 0, tap(code(P::arrowLeft), arrow)},
      {KivKey::arrowRight, F::shift, tap(code(P::arrowRight), arrow | F::shift)},
      {KivKey::commandA, 0, symbol(Keysym::a, F::control)},
      {KivKey::commandC, F::shift, symbol(Keysym::c, F::control | F::shift)},
      {KivKey::commandV, 0, symbol(Keysym::v, F::control)},
      {KivKey::commandZ, 0, symbol(Keysym::z, F::control)},
      {KivKey::missionControl, 0, symbol(Keysym::superL)},
      {KivKey::applicationWindows, 0, symbol(Keysym::superL)},
      {KivKey::spaceLeft, 0, symbol(Keysym::left, F::control | F::option)},
      {KivKey::spaceRight, 0, symbol(Keysym::right, F::control | F::option)},
      {KivKey::commandSpace, 0, symbol(Keysym::search)},
      {KivKey::space, 0, tap(code(P::space))},
  };
  // A key added to kAllKivKeys needs a row here. Only the number of rows is compared, so it does
  // not say which key is missing.
  ASSERT_EQ(std::size(rows), kAllKivKeys.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(rawValue(row.key)));
    Fixture f;
    f.perform(KivInput::Key{row.key}, row.held);
    auto events = f.sim.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), row.expected);
  }
}

TEST(InputController, SystemKeysPostXF86KeysymsOrAreRefused) {
  struct Row {
    KivSystemKey key;
    std::optional<std::uint32_t> keysym;  // none: refused
  };
  const Row rows[] = {
      {KivSystemKey::brightnessDown, Keysym::monBrightnessDown},
      {KivSystemKey::brightnessUp, Keysym::monBrightnessUp},
      {KivSystemKey::missionControl, Keysym::superL},
      {KivSystemKey::spotlight, Keysym::search},
      {KivSystemKey::dictation, std::nullopt},
      {KivSystemKey::focus, std::nullopt},
      {KivSystemKey::previousTrack, Keysym::audioPrev},
      {KivSystemKey::playPause, Keysym::audioPlay},
      {KivSystemKey::nextTrack, Keysym::audioNext},
      {KivSystemKey::mute, Keysym::audioMute},
      {KivSystemKey::volumeDown, Keysym::audioLowerVolume},
      {KivSystemKey::volumeUp, Keysym::audioRaiseVolume},
  };
  ASSERT_EQ(std::size(rows), kAllKivSystemKeys.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(rawValue(row.key)));
    Fixture f;
    if (!row.keysym) {
      // Caught here and not through errorOf, which keeps only the kind, because the message shown
      // to the user is checked as well.
      try {
        f.perform(KivInput::SystemKey{row.key});
        ADD_FAILURE() << "not refused";
      } catch (const InputController::InputError& error) {
        EXPECT_EQ(error.kind(), Kind::unsupportedSystemKey);
        EXPECT_EQ(error.description(),
                  row.key == KivSystemKey::dictation
                      ? "Use Pivra’s microphone to dictate. This computer has no Dictation key to "
                        "press."
                      : "Focus cannot be toggled from Pivra. Use your desktop’s do-not-disturb "
                        "setting on this computer\u2019s screen.");
      }
      EXPECT_TRUE(f.sim.take().empty());
      continue;
    }
    f.perform(KivInput::SystemKey{row.key}, F::option);
    auto events = f.sim.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), symbol(*row.keysym, F::option));
  }
}

// The chunks typed, each as its keysyms, and whether Return followed.
struct Typed {
  std::vector<std::vector<std::uint32_t>> chunks;
  bool returnAfter = false;
  ModifierFlags flags = 0;
};
// Other event kinds are skipped. Each chunk overwrites flags and each key event overwrites
// returnAfter, so both tell about the last one seen.
Typed typed(const std::vector<RecordedInput>& events) {
  Typed out;
  for (const auto& e : events) {
    if (auto* chunk = std::get_if<TypedChunk>(&e)) {
      out.chunks.push_back(chunk->keysyms);
      out.flags = chunk->flags;
    } else if (auto* key = std::get_if<KeyEvent>(&e)) {
      out.returnAfter = key->keycode == code(KivPhysicalKey::returnKey);
    }
  }
  return out;
}

TEST(InputController, TextIsTypedInChunksOfTwentyUnits) {
  struct Row {
    const char* what;
    std::string text;
    bool submit;
    std::vector<std::size_t> chunkSizes;  // keysyms per chunk
    bool returnAfter;
  };
  // The limit counts UTF-16 units, not characters: 19 letters and an emoji of two units would be
  // 21, so the emoji moves to the next chunk together with b, which makes 19 and 2 keysyms. The
  // strings "a\x01" and "b" are joined at run time because a hex escape takes every hex digit
  // after it, and "\x01b" would be read as one character.
  const Row rows[] = {
      {"five letters and Return", "Hello", true, {5}, true},
      {"41 characters make 20, 20 and 1", std::string(41, 'x'), false, {20, 20, 1}, false},
      {"a surrogate pair never splits", "aaaaaaaaaaaaaaaaaaa\U0001F600b", false, {19, 2}, false},
      {"non-Latin characters are one keysym each", "é ß →", false, {5}, false},
      {"CR LF is one Return", "a\r\nb", false, {3}, false},
      {"other control characters are left out", std::string("a\x01") + "b", false, {2}, false},
      {"an empty text with submit is only Return", "", true, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.perform(KivInput::Text{row.text, row.submit});
    auto result = typed(f.sim.take());
    std::vector<std::size_t> sizes;
    for (auto& chunk : result.chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, row.chunkSizes);
    EXPECT_EQ(result.returnAfter, row.returnAfter);
  }
  Fixture f;
  f.perform(KivInput::Text{"é\tß→😀\n", false});
  // A newline inside the text is typed as a keysym within the chunk; the Return of submit is a
  // separate key event.
  EXPECT_EQ(typed(f.sim.take()).chunks.at(0), keysyms(U"é\tß→😀\n"));
  // These are Unicode keysyms, 0x1000000 plus the code point, so U+2192 gives 0x1002192 and
  // U+1F600 gives 0x101F600.
  EXPECT_EQ(keysyms(U"→😀"), (std::vector<std::uint32_t>{0x1002192, 0x101F600}));
}

TEST(InputController, TextLengthModifiersAndUntypableCharactersPostNothing) {
  Fixture f;
  f.perform(KivInput::Text{std::string(16384, 'a'), false});
  // 16384 units is the longest text accepted. 16384 / 20 gives 819 full chunks, and the 4 letters
  // left over make the 820th.
  EXPECT_EQ(typed(f.sim.take()).chunks.size(), 16384u / 20 + 1);
  std::string tooLong = std::string(16383, 'a') + "😀";  // 16,385 units
  EXPECT_EQ(f.errorOf([&] { f.perform(KivInput::Text{tooLong, false}); }), Kind::textLength);
  // Modifiers are checked before the length.
  EXPECT_EQ(f.errorOf([&] {
    f.perform(KivInput::Text{tooLong, false}, F::control);
  }),
            Kind::modifiersHeld);
  for (ModifierFlags held : {F::control, F::option, F::command, F::function}) {
    EXPECT_EQ(f.errorOf([&] { f.perform(KivInput::Text{"a", false}, held); }), Kind::modifiersHeld);
  }
  // Control down on the computer's own keyboard blocks typing too.
  f.sim.state().outsideModifiers = F::control;
  EXPECT_EQ(f.errorOf([&] { f.perform(KivInput::Text{"a", false}); }), Kind::modifiersHeld);
  f.sim.state().outsideModifiers = F::capsLock;
  // Shift and Caps Lock do not block typing. The Shift passed in and the Caps Lock from the
  // computer's keyboard are merged into the chunk's flags.
  f.perform(KivInput::Text{"a", false}, F::shift);
  EXPECT_EQ(typed(f.sim.take()).flags, F::shift | F::capsLock);
  // All or nothing: one character no key can type stops the whole text.
  f.sim.state().untypable.insert(0x1002192);
  EXPECT_EQ(f.errorOf([&] {
    // The arrow would come in the second chunk, after 20 letters, so the whole text has to be
    // checked before the first chunk goes out. The Return of submit is held back too.
    f.perform(KivInput::Text{std::string(30, 'a') + "→", true});
  }),
            Kind::eventCreation);
  EXPECT_TRUE(f.sim.take().empty());
}

TEST(InputController, ReplaceTextDeletesThenTypes) {
  Fixture f;
  f.controller.replaceText(3, "ok", F::shift);
  auto events = f.sim.take();
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<KeyEvent>(events[i]), tap(code(KivPhysicalKey::delete_), F::shift));
  EXPECT_EQ(std::get<TypedChunk>(events[3]), (TypedChunk{keysyms(U"ok"), F::shift}));
  // Nothing to delete and nothing to type is a valid call that posts nothing.
  f.controller.replaceText(0, "", 0);
  EXPECT_TRUE(f.sim.take().empty());
  EXPECT_EQ(f.errorOf([&] { f.controller.replaceText(401, "", 0); }), Kind::textLength);
  EXPECT_EQ(f.errorOf([&] { f.controller.replaceText(-1, "", 0); }), Kind::textLength);
  EXPECT_EQ(f.errorOf([&] { f.controller.replaceText(1, "a", F::command); }), Kind::modifiersHeld);
  // No display check, and the click record is kept.
  f.perform(KivInput::Click{});
  f.displays.clear();
  f.controller.replaceText(1, "a", 0);
  EXPECT_TRUE(f.controller.lastClick().button);
  // Although replaceText skips the display check, it still needs the server to be available.
  f.sim.state().available = false;
  EXPECT_EQ(f.errorOf([&] { f.controller.replaceText(1, "a", 0); }), Kind::accessibility);
}

TEST(InputController, EveryKindChecksTheServerThenTheDisplay) {
  // Default values are enough here, since both checks come before the content of the input
  // matters.
  const KivInput::Value kinds[] = {
      KivInput::Move{},          KivInput::MoveAbsolute{},   KivInput::Click{},
      KivInput::Scroll{},        KivInput::Text{"a", false}, KivInput::Key{},
      KivInput::KeyboardState{}, KivInput::PointerState{},   KivInput::SystemKey{},
      KivInput::Magnify{},       KivInput::ReleaseKeys{},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(caseName(KivInput{kind})));
    Fixture f;
    f.displays.clear();
    f.sim.state().available = false;
    // Server and display are both gone at this point, so the kind shows which is checked first.
    // With the server back, the same input gets as far as the display error.
    EXPECT_EQ(f.errorOf([&] { f.perform(kind); }), Kind::accessibility);
    f.sim.state().available = true;
    EXPECT_EQ(f.errorOf([&] { f.perform(kind); }), Kind::display);
    EXPECT_TRUE(f.sim.take().empty());
  }
}

TEST(InputController, OutsideApplicationsLaunchByDesktopFileID) {
  struct Row {
    KivAppTarget target;
    std::set<std::string> installed;
    std::optional<std::string> launched;  // none: not installed
  };
  // With both entries installed, the safari target launches org.gnome.Epiphany.desktop.
  // firefox.desktop alone does not serve as a fallback and counts as not installed.
  const Row rows[] = {
      {KivAppTarget::codex, {"com.openai.codex.desktop"}, "com.openai.codex.desktop"},
      {KivAppTarget::claude, {"claude-desktop.desktop"}, "claude-desktop.desktop"},
      {KivAppTarget::safari,
       {"org.gnome.Epiphany.desktop", "firefox.desktop"},
       "org.gnome.Epiphany.desktop"},
      {KivAppTarget::safari, {"firefox.desktop"}, std::nullopt},
      {KivAppTarget::claude, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(rawValue(row.target)));
    Fixture f;
    f.installed = row.installed;
    auto error = f.errorOf([&] { f.perform(KivInput::Activate{row.target}); });
    if (row.launched) {
      EXPECT_FALSE(error);
      EXPECT_EQ(f.launched, std::vector<std::string>{*row.launched});
    } else {
      EXPECT_EQ(error, Kind::application);
      EXPECT_TRUE(f.launched.empty());
    }
  }
  Fixture f;
  f.installed = {"org.gnome.Epiphany.desktop"};
  // An id given without the .desktop ending is refused, though the entry with that ending is
  // installed.
  EXPECT_EQ(f.errorOf([&] { f.perform(KivInput::ActivateInstalledApp{"org.gnome.Epiphany"}); }),
            Kind::application);
  EXPECT_EQ(InputController::InputError(Kind::application).description(),
            "That application is not installed on this computer.");
}

TEST(InputController, AnOwnerMayDropTheControllerWhileItLaunches) {
  Fixture f;
  auto ports = f.ports();
  std::unique_ptr<InputController> owned;
  ports.applications.isInstalled = [](const std::string&) { return true; };
  ports.applications.launch = [&owned](const std::string&) {
    // Destroys the controller in the middle of its own perform call. What perform does after the
    // launch, including the flush checked below, must therefore not use the controller's members.
    owned.reset();
    return true;
  };
  owned = std::make_unique<InputController>(std::move(ports));
  owned->perform(KivInput{KivInput::Activate{KivAppTarget::safari}}, kMain, 0, false, std::nullopt);
  EXPECT_FALSE(owned);
  EXPECT_TRUE(std::holds_alternative<Flushed>(f.sim.state().events.back()));
}

TEST(PhysicalKeys, EveryKeyButFnHasItsOwnXKeycodeAndTheSharedKeyFlags) {
  std::set<std::uint8_t> seen;
  for (auto key : kAllKivPhysicalKeys) {
    auto keycode = x11Keycode(key);
    // Fn has to come back empty, and the continue keeps it out of the range and uniqueness checks.
    if (key == KivPhysicalKey::function) {
      EXPECT_FALSE(keycode);
      continue;
    }
    ASSERT_TRUE(keycode) << rawValue(key);
    // X keycodes are evdev codes plus 8, and the evdev codes of real keys start at 1, so 9 is the
    // lowest possible.
    EXPECT_GE(*keycode, 9);
    EXPECT_TRUE(seen.insert(*keycode).second) << "keycode used twice: " << int(*keycode);
  }
  // Spot checks against the evdev positions (+8).
  EXPECT_EQ(code(KivPhysicalKey::a), 38);
  EXPECT_EQ(code(KivPhysicalKey::leftCommand), 133);  // Super_L
  EXPECT_EQ(code(KivPhysicalKey::returnKey), 36);
  EXPECT_EQ(code(KivPhysicalKey::arrowUp), 111);
  EXPECT_EQ(keyFlags(KivPhysicalKey::f5), F::function);
  EXPECT_EQ(keyFlags(KivPhysicalKey::numpadEnter), F::numericPad);
  // Written as a raw number, which pins the bit values themselves: the function and numeric-pad
  // flags of an arrow key together.
  EXPECT_EQ(keyFlags(KivPhysicalKey::arrowDown), 0xA00000u);
  EXPECT_EQ(keyFlags(KivPhysicalKey::leftShift), 0u);
}

}  // namespace
}  // namespace kiv
