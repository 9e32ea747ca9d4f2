/*
 * Drives the darkener against a simulated display server and checks the exact order of the
 * hardware calls. The fixture gives it the server's hardware port and a store callback that write
 * into one shared log, so a single comparison shows whether brightness was stored before a
 * backlight was lowered. Tests pass setDarkened the whole set of displays wanted dark, not a
 * change to it, then read the log, the stored maps and the darkened set. One test leaves the
 * server out and covers how the saved values pass through the settings store.
 */
#include "capture/OtherDisplaysDarkener.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/SimulatedDisplayServer.h"
#include "platform/store/SettingsStore.h"

namespace kiv {
namespace {

using Log = std::vector<std::string>;
using Saved = OtherDisplaysDarkener::SavedBrightness;

class DarkenerTest : public ::testing::Test {
 protected:
  // Displays 1 and 2 have a settings key and a backlight, so they can appear in a saved map.
  // Display 3 can only go dark through its colour table, so it must never cause a brightness step
  // or an entry.
  DarkenerTest() {
    server.displays = {
        {1, {0, 0, 1920, 1080}, 0, "A", 0.8f},
        {2, {1920, 0, 1280, 1024}, 0, "B", 0.6f},
        {3, {3200, 0, 1024, 768}, 0, std::nullopt, std::nullopt},  // no key, no backlight
        {SimulatedDisplayServer::virtualDisplayID, {4224, 0, 1280, 800}, 0, "V", std::nullopt},
    };
  }
  // The saved argument plays the part of entries left by an earlier run. The callback captures the
  // fixture, so the darkener must not outlive it.
  OtherDisplaysDarkener make(Saved saved = {}) {
    return OtherDisplaysDarkener(
        server.hardware(),
        [this](const Saved& s) {
          server.log.push_back("store");
          stores.push_back(s);
        },
        std::move(saved));
  }
  // Empties the log as it returns it, so the next comparison sees only the calls made since.
  Log takeLog() { return std::exchange(server.log, {}); }

  SimulatedDisplayServer server;
  std::vector<Saved> stores;
};

TEST_F(DarkenerTest, DarkensAfterStoringBrightnessAndIsIdempotent) {
  auto darkener = make();
  EXPECT_TRUE(darkener.setDarkened({1, 2, 3, 77}));  // 77 is not online
  // The store comes first and once for both displays, so the original values are on record before
  // the first backlight goes to 0.
  EXPECT_EQ(takeLog(),
            (Log{"store", "brightness 1 0", "black 1", "brightness 2 0", "black 2", "black 3"}));
  EXPECT_EQ(stores, (std::vector<Saved>{{{"A", 0.8f}, {"B", 0.6f}}}));
  EXPECT_EQ(darkener.darkened(), (std::set<std::uint32_t>{1, 2, 3}));

  // Asking for the set that is already dark returns false and touches no hardware.
  EXPECT_FALSE(darkener.setDarkened({1, 2, 3}));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(DarkenerTest, RestoringOneReblackensTheOthersAfterOneColourRestore) {
  auto darkener = make();
  darkener.setDarkened({1, 2, 3});
  takeLog();
  EXPECT_TRUE(darkener.setDarkened({2, 3}));
  // restoreColors names no display: it resets the tables of all of them, so 2 and 3 must be
  // blackened again before display 1 gets its brightness back. The entry for "A" is dropped last,
  // once its value has been applied.
  EXPECT_EQ(takeLog(), (Log{"restoreColors", "black 2", "black 3", "brightness 1 0.8", "store"}));
  EXPECT_EQ(darkener.saved(), (Saved{{"B", 0.6f}}));

  EXPECT_TRUE(darkener.setDarkened({}));
  EXPECT_EQ(takeLog(), (Log{"restoreColors", "brightness 2 0.6", "store"}));
  EXPECT_EQ(stores.back(), Saved{});
}

TEST_F(DarkenerTest, LaunchGivesBackSavedBrightnessOnlyWhereStillDark) {
  server.find(1)->brightness = 0.005f;  // left dark by an earlier run
  server.find(2)->brightness = 0.02f;   // raised by the user meanwhile
  // 0.005 still counts as dark, so display 1 gets its 0.7 back. 0.02 does not, so the entry for
  // "B" is dropped without touching the backlight. Both removals share one store.
  auto darkener = make({{"A", 0.7f}, {"B", 0.5f}, {"GONE", 0.4f}});
  EXPECT_FALSE(darkener.setDarkened({})) << "nothing darkened in this run";
  EXPECT_EQ(takeLog(), (Log{"brightness 1 0.7", "store"}));
  EXPECT_EQ(server.find(2)->brightness, 0.02f);
  EXPECT_EQ(stores, (std::vector<Saved>{{{"GONE", 0.4f}}})) << "an offline display keeps its entry";
}

TEST_F(DarkenerTest, EarlierSavedValueIsNeverOverwritten) {
  server.find(1)->brightness = 0.0f;
  auto darkener = make({{"A", 0.9f}});
  // Display 1 reads 0.0 at this point. Saving that reading would replace 0.9 and lose the real
  // brightness for good.
  darkener.setDarkened({1});
  EXPECT_EQ(darkener.saved(), (Saved{{"A", 0.9f}}));
  EXPECT_TRUE(stores.empty()) << "nothing new to store";
}

TEST_F(DarkenerTest, ReassertOnlyRepairsWhatWasLost) {
  auto darkener = make();
  darkener.setDarkened({1, 2, 3});
  takeLog();
  darkener.reassertDarkness();
  EXPECT_TRUE(takeLog().empty());

  server.find(1)->black = false;
  server.find(2)->brightness = 0.3f;
  server.find(3)->tableReadable = false;  // unreadable counts as black
  server.find(3)->black = false;
  darkener.reassertDarkness();
  // Each display gets only the half it lost: the table for 1, the backlight for 2.
  EXPECT_EQ(takeLog(), (Log{"black 1", "brightness 2 0"}));
}

TEST_F(DarkenerTest, DisplayGoneOfflineLeavesDarkenedButKeepsItsSavedValue) {
  auto darkener = make();
  darkener.setDarkened({1, 2});
  server.detach(1);
  takeLog();
  // The same set still counts as a change, because display 1 has left the darkened ones. Colours
  // are restored for all, so 2 needs its table again but no new brightness step, and "A" stays
  // saved for when display 1 returns.
  EXPECT_TRUE(darkener.setDarkened({1, 2}));
  EXPECT_EQ(takeLog(), (Log{"restoreColors", "black 2"}));
  EXPECT_EQ(darkener.darkened(), (std::set<std::uint32_t>{2}));
  EXPECT_TRUE(darkener.saved().count("A"));
}

TEST(SavedBrightness, SettingsRoundTripAndLaunchFilter) {
  auto settings = SettingsStore::simulated();
  SettingDictionary stored;
  stored["zero"] = 0.0;
  stored["one"] = std::int64_t{1};
  stored["half"] = 0.5;
  stored["high"] = 1.5;
  stored["low"] = -0.1;
  stored["text"] = std::string("0.5");
  stored["flag"] = true;
  settings.set(OtherDisplaysDarkener::savedBrightnessKey, stored);
  auto loaded = OtherDisplaysDarkener::loadSavedBrightness(settings);
  // Loading drops the text and the flag but lets 1.5 and -0.1 through. The range check is a
  // separate step, and it accepts both ends, 0 and 1.
  EXPECT_EQ(loaded.size(), 5u) << "numbers only";
  Saved kept;
  for (const auto& [key, value] : loaded)
    if (OtherDisplaysDarkener::isValidSavedBrightness(value)) kept[key] = value;
  EXPECT_EQ(kept, (Saved{{"half", 0.5f}, {"one", 1.0f}, {"zero", 0.0f}}));
  EXPECT_FALSE(OtherDisplaysDarkener::isValidSavedBrightness(std::nan("")));

  OtherDisplaysDarkener::storeSavedBrightness(settings, {{"A", 0.25f}});
  EXPECT_EQ(OtherDisplaysDarkener::loadSavedBrightness(settings), (Saved{{"A", 0.25f}}));
  OtherDisplaysDarkener::storeSavedBrightness(settings, {});
  EXPECT_FALSE(settings.value(OtherDisplaysDarkener::savedBrightnessKey))
      << "empty removes the key";
  EXPECT_TRUE(OtherDisplaysDarkener::loadSavedBrightness(settings).empty());
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A display counts as dark only when its table or backlight really went dark:
// a refused table without a backlight is not darkened (nothing to report),
// and the next update tries again; a backlight turned off is enough.
TEST_F(DarkenerTest, ADisplayWhoseTableIsRefusedCountsDarkOnlyByItsBacklight) {
  auto darkener = make();
  server.find(3)->refusesBlack = true;  // and no backlight
  // The attempt is made and logged, but the result is false because nothing went dark.
  EXPECT_FALSE(darkener.setDarkened({3}));
  EXPECT_TRUE(darkener.darkened().empty());
  EXPECT_EQ(takeLog(), (Log{"black 3"}));
  EXPECT_FALSE(darkener.setDarkened({3}));
  EXPECT_EQ(takeLog(), (Log{"black 3"})) << "tried again";

  server.find(1)->refusesBlack = true;  // has a backlight
  // Display 1 refuses its table too, yet its backlight falls from 0.8 to 0, and that is enough to
  // count.
  EXPECT_TRUE(darkener.setDarkened({1, 3}));
  EXPECT_EQ(darkener.darkened(), (std::set<std::uint32_t>{1}));
}

}  // namespace
}  // namespace kiv
