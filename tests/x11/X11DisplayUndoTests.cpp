#include "platform/x11/display/X11DisplayUndo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kiv {
namespace {

class DisplayUndoFile : public ::testing::Test {
 protected:
  DisplayUndoFile() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. Only the outer folder is made here; the "pivra-companion" level is left for the
    // first note to create.
    char pattern[] = "/tmp/pivra-undo-XXXXXX";
    folder = mkdtemp(pattern);
    path = folder / "pivra-companion" / "display-undo.txt";
  }
  ~DisplayUndoFile() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder, path;
};

// Fills every kind of entry with mostly distinct values, so a field dropped or swapped in the text
// form breaks the equality check. Negative positions, a switched-off output and the sample limits
// 0 and 65535 are included on purpose.
X11DisplayUndoRecord sampleRecord() {
  X11DisplayUndoRecord record;
  record.display = ":7";
  record.screen = X11ScreenSize{2048, 1536, 542, 406};
  record.virtualMonitor = true;
  X11CrtcState crtc;
  crtc.x = -10;
  crtc.y = 20;
  crtc.mode = 0x5e;
  crtc.rotation = 2;
  crtc.outputs = {0x4e, 0x4f};
  crtc.transform[0] = 98304;  // 1.5 in 16.16
  record.crtcs[0x3f] = crtc;
  record.crtcs[0x40] = X11CrtcState{};  // an output that was off
  record.gamma[0x3f] = {{0, 32768, 65535}, {1, 2, 3}, {65535, 0, 7}};
  record.backlight["eDP-1"] = 937;
  record.writer = 4242;
  record.windows = {{0x1a00007, -10, 20, 402, 325, false}, {0x1c00003, 0, 0, 1920, 1080, true}};
  return record;
}

TEST_F(DisplayUndoFile, TextFormRoundTripsAndMalformedTextIsRefused) {
  auto record = sampleRecord();
  auto text = X11DisplayUndo::serialize(record);
  EXPECT_EQ(X11DisplayUndo::parse(text), record);

  // Rows after the first two carry a valid header, so the second line alone causes the refusal. A
  // crtc line holds id, x, y, mode, rotation, nine transform numbers and an output count; a gamma
  // line holds id, size and then three times size samples, so size 2 needs six.
  const char* malformed[] = {
      "",                                                // no header
      "pivra-display-undo 2\n",                          // another version
      "pivra-display-undo 1\nscreen 0 10 1 1\n",         // empty screen
      "pivra-display-undo 1\ncrtc 1 0 0 0 1 65536 0\n",  // cut short
      "pivra-display-undo 1\ncrtc 1 0 0 0 99999 65536 0 0 0 65536 0 0 0 65536 0\n",  // rotation
      "pivra-display-undo 1\ncrtc 1 0 0 0 1 65536 0 0 0 65536 0 0 0 65536 9999\n",   // outputs
      "pivra-display-undo 1\ngamma 1 2 0 0 0 0 0\n",   // five samples for three channels of 2
      "pivra-display-undo 1\ngamma 1 1 70000 0 0\n",   // sample out of range
      "pivra-display-undo 1\ngamma 1 99999999 0\n",    // absurd size
      "pivra-display-undo 1\nbacklight 5\n",           // no output name
      "pivra-display-undo 1\nrm -rf /\n",              // unknown line
      "pivra-display-undo 1\nwriter 0\n",              // no process
      "pivra-display-undo 1\nwriter -5\n",             // no process
      "pivra-display-undo 1\nwindow 0 1 1 10 10 0\n",  // no window
      "pivra-display-undo 1\nwindow 7 1 1 0 10 0\n",   // empty frame
      "pivra-display-undo 1\nwindow 7 1 1 10 10 2\n",  // maximised neither yes nor no
      "pivra-display-undo 1\nwindow 7 1 1 10\n",       // cut short
  };
  for (const char* text : malformed)
    EXPECT_FALSE(X11DisplayUndo::parse(text)) << "'" << text << "'";
}

TEST_F(DisplayUndoFile, NotesKeepTheFirstValueAndSurviveAReload) {
  {
    X11DisplayUndo undo(path);
    EXPECT_TRUE(undo.record().empty());
    X11CrtcState first;
    first.x = 100;
    X11CrtcState later;
    later.x = 2560;
    ASSERT_TRUE(undo.noteCrtc(":7", 1, first));
    // Succeeds without replacing anything: the reload below still reads x as 100, not 2560,
    // because the first value is the one to restore.
    ASSERT_TRUE(undo.noteCrtc(":7", 1, later));
    ASSERT_TRUE(undo.noteGamma(":7", 1, {{9}, {9}, {9}}));
    ASSERT_TRUE(undo.noteGamma(":7", 1, {{0}, {0}, {0}}));
    ASSERT_TRUE(undo.noteBacklight(":7", "eDP-1", 500));
  }
  X11DisplayUndo reloaded(path);
  EXPECT_EQ(reloaded.record().display, ":7");
  EXPECT_EQ(reloaded.record().crtcs.at(1).x, 100);
  EXPECT_EQ(reloaded.record().gamma.at(1).red, std::vector<std::uint16_t>{9});
  // A screen size that was never noted must come back unset, not as a zero size.
  EXPECT_FALSE(reloaded.record().screen);

  reloaded.forgetCrtc(1);
  reloaded.forgetGamma(1);
  // The backlight entry is still outstanding, so the file has to stay until that too is forgotten.
  EXPECT_TRUE(std::filesystem::exists(path));
  reloaded.forgetBacklight("eDP-1");
  EXPECT_FALSE(std::filesystem::exists(path)) << "an empty record leaves no file";
}

// Window homes: a new gathering's list replaces the old one, an empty one
// forgets them, and every save names this process as the writer.
TEST_F(DisplayUndoFile, WindowHomesAreReplacedForgottenAndNameTheirWriter) {
  X11DisplayUndo undo(path);
  ASSERT_TRUE(undo.noteWindows(":7", {{5, 1, 2, 30, 40, false}}));
  ASSERT_TRUE(undo.noteWindows(":7", {{6, 3, 4, 50, 60, true}}));
  X11DisplayUndo reloaded(path);
  EXPECT_EQ(reloaded.record().windows, (std::vector<X11WindowHome>{{6, 3, 4, 50, 60, true}}));
  EXPECT_EQ(reloaded.record().writer, getpid());
  // All 200 entries share one window id, so the limit counts entries and duplicates are not
  // merged.
  std::vector<X11WindowHome> many(200, X11WindowHome{9, 0, 0, 10, 10, false});
  ASSERT_TRUE(undo.noteWindows(":7", many));
  EXPECT_EQ(X11DisplayUndo(path).record().windows.size(), 120u) << "at most 120 are kept";
  ASSERT_TRUE(undo.noteWindows(":7", {}));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing else was noted";
}

TEST_F(DisplayUndoFile, ANoteAboutAnotherServerInstanceDiscardsTheOldRecord) {
  X11DisplayUndo undo(path);
  // The whole string identifies the server, so ":7 aaaa" and ":7 bbbb" differ although both are
  // display :7. Ids noted for one server instance mean nothing to the next.
  ASSERT_TRUE(undo.noteGamma(":7 aaaa", 1, {{9}, {9}, {9}}));
  ASSERT_TRUE(undo.noteScreen(":7 bbbb", {10, 10, 1, 1})) << "a later server of that name";
  EXPECT_EQ(undo.record().display, ":7 bbbb");
  EXPECT_TRUE(undo.record().gamma.empty());
  X11DisplayUndo reloaded(path);
  EXPECT_EQ(reloaded.record(), undo.record());
}

TEST_F(DisplayUndoFile, UnsavableNoteIsRefusedAndNotKept) {
  // The record's folder cannot be made: a file stands where it should be.
  std::ofstream(folder / "blocker") << "x";
  // A regular file in the folder's place makes creation fail even for root, which a permission
  // change would not.
  X11DisplayUndo undo(folder / "blocker" / "display-undo.txt");
  EXPECT_FALSE(undo.noteGamma(":7", 1, {{1}, {1}, {1}}));
  EXPECT_FALSE(undo.noteCrtc(":7", 1, X11CrtcState{}));
  // A note that could not be written is also dropped from memory, so the record never holds more
  // than the disk does.
  EXPECT_TRUE(undo.record().gamma.empty() && undo.record().crtcs.empty());
}

TEST_F(DisplayUndoFile, CorruptFileCountsAsEmptyAndIsReplaced) {
  std::filesystem::create_directories(path.parent_path());
  // The header is valid and only the gamma line is bad, yet the whole file is discarded. The
  // temporary stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(path) << "pivra-display-undo 1\ngamma 1 garbage\n";
  X11DisplayUndo undo(path);
  EXPECT_TRUE(undo.record().empty());
  ASSERT_TRUE(undo.noteVirtualMonitor(":7"));
  EXPECT_TRUE(X11DisplayUndo(path).record().virtualMonitor);
}

}  // namespace
}  // namespace kiv
