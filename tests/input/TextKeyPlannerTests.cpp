#include "platform/input/TextKeyPlanner.h"

#include <gtest/gtest.h>

#include "platform/input/SimulatedKeyboardMapping.h"

namespace kiv {
namespace {

constexpr double kHoldoff = 0.5;

// A small US-like layout: a/A on 38, 1/! on 10, Return on 36; spares 200-202.
struct Keyboard {
  SimulatedKeyboardMapping mapping{kHoldoff, {200, 201, 202}};
  KeyboardMappingPort port = mapping.port();
  std::optional<SpareKeycodePool> pool;
  std::optional<TextKeyPlanner> planner;

  Keyboard() {
    auto& layout = mapping.state().layout;
    layout[0x61] = {38, 0};  // a
    layout[0x41] = {38, 1};  // A
    layout[0x31] = {10, 0};  // 1
    layout[0x21] = {10, 1};  // !
    layout[0xff0d] = {36, 0};
    mapping.state().alphabetic = {38};
    pool.emplace(port, kHoldoff);
    planner.emplace(port, *pool, &convertCase);
  }
  static std::pair<std::uint32_t, std::uint32_t> convertCase(std::uint32_t k) {
    if (k >= 'a' && k <= 'z') return {k, k - 32};
    if (k >= 'A' && k <= 'Z') return {k + 32, k};
    if (k == 0xe9 || k == 0xc9) return {0xe9, 0xc9};  // é É
    return {k, k};
  }
  // Plans and "posts" the keys; returns what a client reads for each.
  std::vector<std::uint32_t> type(std::vector<std::uint32_t> keysyms, bool shiftDown = false,
                                  bool capsLock = false, std::size_t* planned = nullptr) {
    auto keys = planner->plan(keysyms, shiftDown, capsLock, mapping.state().now);
    if (planned) *planned = keys.size();
    std::vector<std::uint32_t> read;
    for (const auto& key : keys) {
      const bool shift = key.pressShift || shiftDown;
      // On a key of the alphabetic type (a letter of the layout, every spare)
      // the level follows Shift XOR Caps Lock; on the others, Shift alone.
      const bool alphabetic = key.borrowed || mapping.state().alphabetic.count(key.keycode);
      const int level = alphabetic ? shift != capsLock : shift;
      std::uint32_t symbol = mapping.pressed(key.keycode, level);
      // GTK's rule: a Caps Lock that does not change the key's symbol is
      // applied by the reader, which upper-cases it.
      if (capsLock && !(alphabetic && mapping.pressed(key.keycode, 1 - level) != symbol))
        symbol = convertCase(symbol).second;
      read.push_back(symbol);
      if (key.borrowed) pool->used(key.keycode, mapping.state().now);
    }
    return read;
  }
};

TEST(TextKeyPlanner, TypesExactlyUnderShiftAndCapsLock) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> text;
    bool shiftDown, capsLock;
    std::size_t binds;  // spares bound
  };
  const Row rows[] = {
      {"what needs Shift goes on a spare, never pressing Shift",
       {'a', 'A', '1', '!'},
       false,
       false,
       2},
      {"Caps Lock inverts Shift for letters only", {'a', 'A', '1', '!'}, false, true, 2},
      {"a held Shift puts plain symbols on a spare", {'A', '!', '1'}, true, false, 1},
      {"and plain letters too", {'a', 'A'}, true, false, 1},
      {"symbols the layout lacks use a spare each", {0xe9, 0xc9, 0x1002192}, false, false, 3},
      {"under Caps Lock a spare carries the other case on its other level",
       {0xe9, 0xc9},
       false,
       true,
       2},
      {"Caps Lock and Shift together", {0xe9, 0xc9, 'a', 'A'}, true, true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Keyboard k;
    EXPECT_EQ(k.type(row.text, row.shiftDown, row.capsLock), row.text);
    EXPECT_EQ(k.mapping.state().binds, static_cast<int>(row.binds));
    EXPECT_TRUE(k.mapping.state().violations.empty());
  }
}

TEST(TextKeyPlanner, SparesAreReusedOnlyAfterTheHoldoffAndRestoredAtTeardown) {
  Keyboard k;
  auto& s = k.mapping.state();
  // Five new symbols, three spares: the plan stops after three...
  std::vector<std::uint32_t> text = {0x1000101, 0x1000102, 0x1000103, 0x1000104, 0x1000105};
  std::size_t planned = 0;
  EXPECT_EQ(k.type(text, false, false, &planned),
            (std::vector<std::uint32_t>{0x1000101, 0x1000102, 0x1000103}));
  EXPECT_EQ(planned, 3u);
  // ...and nothing more can be bound until the holdoff of the oldest is over.
  s.now += 0.2;
  EXPECT_TRUE(k.type({0x1000104}).empty());
  EXPECT_EQ(k.pool->reusableAt(s.now), kHoldoff);
  // A symbol already on a spare is typed again at once, without rebinding.
  EXPECT_EQ(k.type({0x1000102}), (std::vector<std::uint32_t>{0x1000102}));
  s.now = kHoldoff;
  EXPECT_EQ(k.type({0x1000104, 0x1000105}), (std::vector<std::uint32_t>{0x1000104, 0x1000105}));
  EXPECT_TRUE(s.violations.empty());
  // Idle spares are restored; the one used at 0.2 s waits for its own holdoff.
  s.now = 0.8;
  EXPECT_EQ(k.pool->restoreIdle(s.now), 1.0);
  EXPECT_EQ(k.mapping.unrestored(), (std::vector<std::uint8_t>{200, 202}));
  k.planner.reset();
  s.now = 1.0;
  k.pool.reset();  // teardown
  EXPECT_TRUE(k.mapping.unrestored().empty());
  EXPECT_TRUE(s.violations.empty());
}

TEST(TextKeyPlanner, ASpareTheApplicationAnswersForWaitsForItsAnswerAsWellAsTheClock) {
  SimulatedKeyboardMapping mapping(kHoldoff, {200, 201});
  SpareKeycodePool pool(mapping.port(), kHoldoff);
  // 200 went to an application that answers pings (ticket 1), 201 to one that
  // does not.
  ASSERT_EQ(pool.borrow(0x1000101, 0x1000101, 0), 200);
  pool.used(200, 0, 1);
  ASSERT_EQ(pool.borrow(0x1000102, 0x1000102, 0), 201);
  pool.used(201, 0);
  EXPECT_EQ(pool.awaitedTicket(), 1u);
  // Long after the hold, only the spare the clock alone keeps may carry
  // another symbol.
  EXPECT_EQ(pool.borrow(0x1000103, 0x1000103, 10), 201);
  pool.used(201, 10);
  EXPECT_FALSE(pool.borrow(0x1000104, 0x1000104, 10.1));
  EXPECT_EQ(pool.reusableAt(10.1), 10 + kHoldoff);
  // Nor is it restored before the answer, however long the restore hold.
  pool.restoreIdle(1000);
  EXPECT_EQ(pool.borrowed(), 1u);
  // The answer frees it (its hold is long over): after the restored spare,
  // it is the next taken.
  pool.confirm(1);
  EXPECT_FALSE(pool.awaitedTicket());
  EXPECT_EQ(pool.borrow(0x1000104, 0x1000104, 1000), 201);
  EXPECT_EQ(pool.borrow(0x1000105, 0x1000105, 1000), 200);
  // An answer that comes before the hold is over waits for the clock too.
  pool.used(201, 1000, 2);
  pool.used(200, 1000, 2);
  pool.confirm(2);
  EXPECT_FALSE(pool.borrow(0x1000106, 0x1000106, 1000.1));
  EXPECT_EQ(pool.reusableAt(1000.1), 1000 + kHoldoff);
  // A spare used again before an earlier answer waits for the later one.
  pool.used(200, 1001, 3);
  pool.used(200, 1001.1, 4);
  pool.confirm(3);
  EXPECT_EQ(pool.awaitedTicket(), 4u);
}

TEST(TextKeyPlanner, TheSimulationCatchesAReuseTooSoon) {
  SimulatedKeyboardMapping mapping(kHoldoff, {200});
  auto port = mapping.port();
  port.bind(200, 0x1000101, 0x1000101);
  mapping.pressed(200, 0);
  mapping.state().now = 0.1;
  port.bind(200, 0x1000102, 0x1000102);
  port.bind(17, 0x1000103, 0x1000103);
  EXPECT_EQ(mapping.state().violations.size(), 2u);
  EXPECT_EQ(mapping.unrestored().size(), 2u);
}

TEST(TextKeyPlanner, NoSparesMeansOnlyLayoutSymbolsAreTypable) {
  SimulatedKeyboardMapping mapping(kHoldoff, {});
  mapping.state().layout[0x61] = {38, 0};
  auto port = mapping.port();
  SpareKeycodePool pool(port, kHoldoff);
  TextKeyPlanner planner(port, pool, nullptr);
  EXPECT_TRUE(planner.canType(0x61));
  EXPECT_FALSE(planner.canType(0xe9));
  EXPECT_TRUE(planner.plan(std::vector<std::uint32_t>{0xe9}, false, false, 0).empty());
  EXPECT_FALSE(pool.reusableAt(0));
  // Without spares, Shift is pressed where the layout needs it.
  mapping.state().layout[0x41] = {38, 1};
  EXPECT_EQ(planner.plan(std::vector<std::uint32_t>{0x41}, false, false, 0),
            (std::vector<PlannedKey>{{38, true, false}}));
  // A refused binding stops the plan too, without marking the spare.
  SimulatedKeyboardMapping refusing(kHoldoff, {200});
  refusing.state().refuseBinds = true;
  auto refusingPort = refusing.port();
  SpareKeycodePool refusingPool(refusingPort, kHoldoff);
  EXPECT_FALSE(refusingPool.borrow(0xe9, 0xc9, 0));
  EXPECT_EQ(refusingPool.borrowed(), 0u);
}

}  // namespace
}  // namespace kiv
