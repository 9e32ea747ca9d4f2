/*
 * Checks a queue of key, button, pointer and text postings that wait behind a text which could not
 * go out yet. One test fills it with `push`, empties it with `drop` and compares the returned
 * releases with a table, so that nothing pressed earlier stays down. The other walks through the
 * limits on symbols and on postings.
 */
#include "platform/input/PendingInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

constexpr std::uint8_t kShift = 50;
constexpr std::uint8_t kA = 38;

KeyEvent keyDown(std::uint8_t keycode, bool repeat = false) {
  return KeyEvent{keycode, 0, KeyAction::down, 0, repeat};
}
KeyEvent keyUp(std::uint8_t keycode) {
  return KeyEvent{keycode, 0, KeyAction::up, 0, false};
}
// The keycode is 0 and the keysym names the key. Symbol events all share that keycode, so matching
// a release to its press has to compare the keysym too.
KeyEvent symbolUp(std::uint32_t keysym) {
  return KeyEvent{0, keysym, KeyAction::up, 0, false};
}
KeyEvent symbolDown(std::uint32_t keysym) {
  return KeyEvent{0, keysym, KeyAction::down, 0, false};
}
PointerButtonEvent buttonDown(int button) {
  return PointerButtonEvent{button, true, 0};
}
PointerButtonEvent buttonUp(int button) {
  return PointerButtonEvent{button, false, 0};
}
PendingText text(std::size_t symbols) {
  return PendingText{std::vector<std::uint32_t>(symbols, 0x4e00), 0, 0};
}

// A release is kept when no press of the same key or button waits unpaired before it in the queue.
// For up, down, up of one key, the first release has no press before it and stays, while the
// second pairs with the press and both go.
TEST(PendingInput, DroppingKeepsTheReleasesOfWhatWentDownBeforeAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<InputPosting> waiting;  // the text that waits first
    std::vector<InputPosting> kept;
  };
  KeyEvent capsOn{0, 0, KeyAction::tap, 0, false, false, true};
  const Case cases[] = {
      {"a Shift let go behind the text goes up", {text(400), keyUp(kShift)}, {keyUp(kShift)}},
      {"a button let go behind the text goes up", {text(400), buttonUp(1)}, {buttonUp(1)}},
      {"a key pressed and let go behind the text never goes down",
       {text(400), keyDown(kA), keyUp(kA)},
       {}},
      {"a button pressed and let go behind the text never goes down",
       {text(400), buttonDown(3), buttonUp(3)},
       {}},
      {"a press still held is dropped: its release comes later and finds the key up",
       {text(400), keyDown(kA), buttonDown(1)},
       {}},
      {"repeats of a key held before are dropped, its release kept",
       {text(400), keyDown(kA, true), keyDown(kA, true), keyUp(kA)},
       {keyUp(kA)}},
      {"a key let go, pressed again and let go keeps only the first release",
       {text(400), keyUp(kA), keyDown(kA), keyUp(kA)},
       {keyUp(kA)}},
      {"a key let go and pressed again stays up",
       {text(400), keyUp(kShift), keyDown(kShift)},
       {keyUp(kShift)}},
      {"a symbol's release pairs with that symbol's press only",
       {text(400), symbolDown(0x20ac), symbolUp(0x20ac), symbolUp(0xe9)},
       {symbolUp(0xe9)}},
      {"a press of another key does not take a release's place",
       {text(400), keyDown(kA), keyUp(kShift), buttonDown(2), buttonUp(1)},
       {keyUp(kShift), buttonUp(1)}},
      {"taps, clicks, lock changes, motion and texts go",
       {text(400), KeyEvent{kA, 0, KeyAction::tap, 0, false}, PointerClick{}, capsOn,
        PointerMotion{}, text(3)},
       {}},
      {"releases keep their order",
       {text(400), buttonUp(1), keyUp(kA), keyUp(kShift)},
       {buttonUp(1), keyUp(kA), keyUp(kShift)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingInput pending;
    for (const auto& posting : c.waiting) ASSERT_TRUE(pending.push(posting));
    EXPECT_EQ(pending.drop(), c.kept);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.symbols(), 0u);
  }
}

TEST(PendingInput, LimitsRefuseWhatWouldPassThemButNeverTheFirstPosting) {
  // At most 10 symbols and 3 postings, yet the first posting may exceed the symbols' limit.
  PendingInput pending(10, 3);
  auto typed = text(8);
  typed.done = 5;
  ASSERT_TRUE(pending.push(text(50)));  // the one that could not go out: always taken
  EXPECT_EQ(pending.symbols(), 50u);
  EXPECT_FALSE(pending.push(text(1)));  // beyond the symbols' limit
  // Changed in place through the reference, so `symbols` has to reflect what is left of the front
  // text: 8 - 5 = 3. Adding 7 reaches exactly 10, which is allowed, and one more is refused. A key
  // release adds no symbols but takes the third and last place.
  pending.front() = typed;              // the first text typed part of itself
  EXPECT_EQ(pending.symbols(), 3u);
  EXPECT_TRUE(pending.push(text(7)));
  EXPECT_FALSE(pending.push(text(1)));
  EXPECT_TRUE(pending.push(keyUp(kShift)));
  EXPECT_FALSE(pending.push(keyUp(kA)));  // beyond the postings' limit
  EXPECT_EQ(pending.size(), 3u);
  pending.popFront();
  EXPECT_EQ(pending.symbols(), 7u);
}

}  // namespace
}  // namespace kiv
