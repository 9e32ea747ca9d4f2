/*
 * Checks that a keyboard record comes back equal after being written as 32-bit words, and that the
 * parser refuses words that break the format. The refusals start from a valid record and spoil one
 * thing, so they also pin down the word layout.
 */
#include "platform/x11/keyboard/X11KeyboardRecord.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Mixes the fields differently from key to key, so that entries of different lengths follow one
// another in the words.
X11KeyboardRecordData sample() {
  X11KeyboardRecordData record;
  record.writer = 4242;
  record.keys[8].bound = 0x100043c;
  record.keys[38].repeatWas = true;
  record.keys[40].repeatWas = false;
  record.keys[200].bound = 0x1004e2d;
  record.keys[200].repeatWas = true;
  record.keys[201].bound = 0x1004e2e;
  record.keys[201].lentFrom = X11KeySymbols{0x01, 2, {2, 0, 0, 0}, {0x61, 0x41}};
  record.keys[50].held = true;
  record.keys[50].repeatWas = false;
  record.keys[56].held = true;
  record.heldButtons = 1 << 1;
  record.keymapPrint = 0x9e3779b9;
  return record;
}

TEST(X11KeyboardRecord, ReadsBackWhatItWrote) {
  const auto record = sample();
  EXPECT_EQ(parseKeyboardRecord(serializeKeyboardRecord(record)), record);
  X11KeyboardRecordData none;
  none.writer = 7;
  EXPECT_EQ(parseKeyboardRecord(serializeKeyboardRecord(none)), none);
}

TEST(X11KeyboardRecord, RefusesWhatIsNoRecordOfItsOwn) {
  const auto words = serializeKeyboardRecord(sample());
  struct Row {
    const char* what;
    std::size_t index;  // the word changed (or the length cut, when `cut`)
    std::uint32_t value;
    bool cut;
  };
  // Words 0 to 4 are the header: magic, version, writer, held buttons, keymap print. Entries start
  // at 5 with the keycode, then the flags. A cut at 7 thus leaves a keycode and flags without the
  // data they announce.
  const Row rows[] = {
      {"another magic", 0, 0x12345678, false},
      {"another version", 1, 3, false},
      {"no writer", 2, 0, true},
      {"no held buttons", 3, 0, true},
      {"no keymap print", 4, 0, true},
      {"a button beyond 7", 3, 0x100, false},
      {"an entry cut short", 7, 0, true},
      {"a keycode below 8", 5, 7, false},
      {"a keycode above 255", 5, 256, false},
      {"unknown flags", 6, 0x20, false},
      {"an entry that says nothing", 6, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto changed = words;
    if (row.cut) {
      changed.resize(row.index);
    } else {
      changed[row.index] = row.value;
    }
    EXPECT_FALSE(parseKeyboardRecord(changed));
  }
  // A lent key's symbols must add up: count and width × groups agree, and the
  // count stays within the words there are.
  X11KeyboardRecordData lent;
  lent.keys[9].bound = 0x100043c;
  lent.keys[9].lentFrom = X11KeySymbols{0x01, 2, {}, {0x61, 0x41}};
  auto good = serializeKeyboardRecord(lent);
  ASSERT_TRUE(parseKeyboardRecord(good));
  auto wrongWidth = good;
  // Two symbols fit width 2 with one group; width 3 would need three.
  wrongWidth[9] = 3;  // width
  EXPECT_FALSE(parseKeyboardRecord(wrongWidth));
  auto tooMany = good;
  tooMany[14] = 100000;  // the count of symbols
  EXPECT_FALSE(parseKeyboardRecord(tooMany));
  auto duplicate = good;
  // Skips the five header words and appends the entry for keycode 9 again, since a keycode may
  // appear only once.
  duplicate.insert(duplicate.end(), good.begin() + 5, good.end());
  EXPECT_FALSE(parseKeyboardRecord(duplicate));
  // A record of the first version (no held buttons) is still read.
  std::vector<std::uint32_t> first = {0x50564b42, 1, 77, 38, 2 | 4, 0};
  // Here the entries begin at index 3, right after the writer, so 38 is a keycode and not the held
  // buttons.
  auto old = parseKeyboardRecord(first);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->writer, 77);
  EXPECT_EQ(old->keys[38].repeatWas, true);
}

}  // namespace
}  // namespace kiv
