#include "platform/input/UnreadKeys.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

constexpr double kHold = 0.3;
constexpr double kPatience = 15;

// A key sent for `keysym` on keycode `keycode` (no Shift).
SentKey key(std::uint8_t keycode, std::uint32_t keysym) {
  return SentKey{keycode, false, keysym};
}

// A new keymap as the port answers for it: what each keycode types now (0:
// nothing); keycodes not listed type what they were sent for.
struct NewKeymap {
  std::map<std::uint8_t, std::uint32_t> types;
  bool operator()(const SentKey& k) const {
    auto it = types.find(k.keycode);
    return it == types.end() || it->second == 0 || it->second == k.keysym;
  }
};

// What a keymap loaded at `changeAt` does to three batches sent before it: at
// 0 s on ticket 1 ("a" on 38), at 1.9 s with no ticket ("z" on 52, to an
// application that answers no ping), at 2 s on ticket 2 (a spare, 200, for
// "中"). Ticket `confirmed` was answered before the change; the new keymap
// types "q" on 38, "w" on 52 and nothing on 200.
TEST(UnreadKeys, KeysReadBeforeAKeymapChangeAreSafeAndUnreadOnesMustTypeTheSameOrNothing) {
  struct Row {
    const char* what;
    std::optional<std::uint64_t> confirmed;
    double changeAt;
    bool kept;
  };
  const Row rows[] = {
      {"nothing read: 38 now types q", std::nullopt, 2.1, false},
      {"ticket 1 answered; 52's hold not over: it types w", 1, 2.1, false},
      {"ticket 1 answered, 52's hold over: only the spare, which types nothing", 1, 2.3, true},
      {"ticket 2 answered: every batch before it was read too", 2, 2.1, true},
      {"no answer within the patience: given up on, as read", std::nullopt, 2 + kPatience, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UnreadKeys unread(kHold, kPatience);
    unread.sent({key(38, 'a')}, 1, 0);
    unread.sent({key(52, 'z')}, std::nullopt, 1.9);
    unread.sent({key(200, 0x4e2d)}, 2, 2);
    if (row.confirmed) unread.confirm(*row.confirmed);
    unread.keymapChanged(row.changeAt);
    EXPECT_EQ(unread.keptAcrossChange(NewKeymap{{{38, 'q'}, {52, 'w'}, {200, 0}}}), row.kept);
  }
}

// The keys unread when the change came are judged once the new keymap is
// read, even when their answer comes in between (they may have been read
// against it); keys sent after that are for the next change, and a keymap that
// types every unread key the same lets the text go on.
TEST(UnreadKeys, TheKeysUnreadAtTheChangeAreJudgedOnceTheNewKeymapIsRead) {
  UnreadKeys unread(kHold, kPatience);
  unread.sent({key(38, 'a'), key(39, 's')}, 1, 0);
  EXPECT_TRUE(unread.any(0.1));
  unread.keymapChanged(0.1);
  unread.confirm(1);
  EXPECT_FALSE(unread.any(0.2));
  EXPECT_FALSE(unread.keptAcrossChange(NewKeymap{{{38, 'q'}}}));
  // Judged once only.
  EXPECT_TRUE(unread.keptAcrossChange(NewKeymap{{{38, 'q'}}}));

  unread.sent({key(38, 'q')}, 2, 1);
  unread.keymapChanged(1.1);
  unread.keymapChanged(1.2);  // a second notice of the same load
  EXPECT_TRUE(unread.keptAcrossChange(NewKeymap{{{38, 'q'}}}));
  unread.forget();
  EXPECT_FALSE(unread.any(1.3));
}

}  // namespace
}  // namespace kiv
