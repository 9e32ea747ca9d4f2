#include "platform/x11/X11KeyboardRecord.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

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
  const Row rows[] = {
      {"another magic", 0, 0x12345678, false},
      {"another version", 1, 2, false},
      {"no writer", 2, 0, true},
      {"an entry cut short", 5, 0, true},
      {"a keycode below 8", 3, 7, false},
      {"a keycode above 255", 3, 256, false},
      {"unknown flags", 4, 0x10, false},
      {"an entry that says nothing", 4, 0, false},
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
  wrongWidth[7] = 3;  // width
  EXPECT_FALSE(parseKeyboardRecord(wrongWidth));
  auto tooMany = good;
  tooMany[12] = 100000;  // the count of symbols
  EXPECT_FALSE(parseKeyboardRecord(tooMany));
  auto duplicate = good;
  duplicate.insert(duplicate.end(), good.begin() + 3, good.end());
  EXPECT_FALSE(parseKeyboardRecord(duplicate));
}

}  // namespace
}  // namespace kiv
