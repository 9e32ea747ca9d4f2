/*
 * Switches an autostart entry on and off in the fixture's folder tree, where home takes the user's
 * entry and sys0 and sys1 hold system ones. The tests register, unregister and ask isRegistered,
 * then check the files left on disk, parsing them back with DesktopKeyFile and splitExec. The
 * files are the state that calls share, and the folder order decides which entry counts: home,
 * then sys0, then sys1.
 */
#include "platform/desktop/AutostartEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop/DesktopExec.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

constexpr const char* kName = "dev.tarnwick.kiv.companion.desktop";

class AutostartEntryTest : public ::testing::Test {
 protected:
  // The order of the two system folders matters, as an entry in sys0 hides one of the same name in
  // sys1.
  AutostartEntry entry(const std::string& executable = "/opt/pivra/bin/pivra-companion") {
    return AutostartEntry({fx.path("home"), {fx.path("sys0"), fx.path("sys1")}}, kName, executable);
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test::DesktopFixture fx;
};

TEST_F(AutostartEntryTest, RegisterWritesAnEntryWhoseExecIsTheExecutableExactly) {
  // The path holds a space, quotes, a dollar sign, backticks and a backslash, characters that
  // would split or change the argument if Exec were written without quoting.
  const std::string odd = fx.path("a dir/with \"quote\" $HOME `x` back\\slash/pivra");
  auto item = entry(odd);
  EXPECT_FALSE(item.isRegistered());
  ASSERT_EQ(item.registerEntry(), 0);
  EXPECT_TRUE(item.isRegistered());

  auto file = DesktopKeyFile::read(item.userPath(), 65536);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->string("Desktop Entry", "Type"), "Application");
  auto exec = file->string("Desktop Entry", "Exec");
  ASSERT_TRUE(exec);
  // Two layers of escaping are undone here: string() removes that of the key file and splitExec
  // that of the quoted argument. This is why a single backslash in a path is written as four.
  auto args = splitExec(*exec);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, std::vector<std::string>{odd});

  // '%' is doubled as launchers expand "%%" anywhere in the line.
  EXPECT_EQ(quotedExecArgument("/a 100%/b\\c"), "\"/a 100%%/b\\\\\\\\c\"");

  // Registering again replaces the file and leaves no temporary behind.
  ASSERT_EQ(item.registerEntry(), 0);
  // Counts the files in the folder: just the entry itself may be there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fx.path("home/autostart")),
                          std::filesystem::directory_iterator()),
            1);

  // No system entry exists in this test, so unregistering deletes the user's file instead of
  // leaving a hiding one.
  ASSERT_EQ(item.unregisterEntry(), 0);
  EXPECT_FALSE(std::filesystem::exists(item.userPath()));
  EXPECT_FALSE(item.isRegistered());
  EXPECT_EQ(item.unregisterEntry(), 0);  // nothing there: still fine
}

TEST_F(AutostartEntryTest, UnsafeOrRelativeExecutableIsRefusedAndNothingIsWritten) {
  // A line break in the path would end the Exec line and let the rest add lines of its own to the
  // entry. The last two are refused because they are not absolute paths.
  for (std::string bad :
       {"/opt/pivra\n[Desktop Entry]\nExec=/bin/evil", "/a\rb", "relative/pivra", ""}) {
    EXPECT_EQ(entry(bad).registerEntry(), EINVAL) << bad;
  }
  // Not even the folder may exist, so the path has to be checked before anything is created.
  EXPECT_FALSE(std::filesystem::exists(fx.path("home/autostart")));
}

TEST_F(AutostartEntryTest, TheWinningEntryDecidesWhetherItIsRegistered) {
  struct Case {
    const char* name;
    const char* user;     // contents of the user's entry, null: none
    const char* system0;  // of the first system folder's
    const char* system1;  // of the second's
    bool registered;
  };
  // Exec is x here and not the path given to entry(), yet such an entry counts as registered: the
  // command is not compared.
  const char* on = "[Desktop Entry]\nType=Application\nExec=x\n";
  const char* hidden = "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n";
  const char* gnomeOff =
      "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n";
  // The first file found decides alone, and later folders are not asked. In the last row the
  // user's file is empty and so not a valid entry, but it still keeps the enabled one in sys0 from
  // counting.
  const Case cases[] = {
      {"none", nullptr, nullptr, nullptr, false},
      {"user only", on, nullptr, nullptr, true},
      {"system only", nullptr, nullptr, on, true},
      {"system hidden", nullptr, hidden, nullptr, false},
      {"first system folder wins", nullptr, hidden, on, false},
      {"user switched off in GNOME's way", gnomeOff, on, nullptr, false},
      {"user hides a system entry", hidden, on, on, false},
      {"user enables over a hidden system entry", on, hidden, nullptr, true},
      {"user's unreadable (empty) entry wins", "", on, nullptr, false},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous row, which could otherwise win over those of this one.
    std::filesystem::remove_all(fx.path("home"));
    std::filesystem::remove_all(fx.path("sys0"));
    std::filesystem::remove_all(fx.path("sys1"));
    // Tests the pointer and not the text, so "" writes an empty file while null writes none.
    if (c.user) fx.write(std::string("home/autostart/") + kName, c.user);
    if (c.system0) fx.write(std::string("sys0/autostart/") + kName, c.system0);
    if (c.system1) fx.write(std::string("sys1/autostart/") + kName, c.system1);
    EXPECT_EQ(entry().isRegistered(), c.registered) << c.name;
  }
}

TEST_F(AutostartEntryTest, UnregisterHidesAnEnabledSystemEntryOnly) {
  fx.write(std::string("sys1/autostart/") + kName, "[Desktop Entry]\nType=Application\nExec=x\n");
  auto item = entry();
  ASSERT_EQ(item.registerEntry(), 0);
  // Deleting the user's file would bring the system entry back into force, so unregistering has to
  // leave a user entry with Hidden=true in its place.
  ASSERT_EQ(item.unregisterEntry(), 0);
  EXPECT_FALSE(item.isRegistered());
  auto file = DesktopKeyFile::read(item.userPath(), 65536);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->boolean("Desktop Entry", "Hidden"), true);
  // Registering again makes the user's entry win over the system's.
  ASSERT_EQ(item.registerEntry(), 0);
  EXPECT_TRUE(item.isRegistered());

  // A system entry that is off already needs no hiding entry.
  std::filesystem::remove_all(fx.path("home"));
  fx.write(std::string("sys1/autostart/") + kName,
           "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  ASSERT_EQ(item.unregisterEntry(), 0);
  EXPECT_FALSE(std::filesystem::exists(item.userPath()));
}

TEST_F(AutostartEntryTest, FoldersThatCannotTakeTheEntryGiveTheSystemError) {
  // The config folder is a file: no entry can be made below it.
  fx.write("home", "not a folder");
  EXPECT_EQ(entry().registerEntry(), ENOTDIR);
  // A missing entry gives 0 when unregistering, but a path that runs through a file is reported as
  // an error.
  EXPECT_EQ(entry().unregisterEntry(), ENOTDIR);
  // The file has to go before a folder of the same name can be created below.
  std::filesystem::remove(fx.path("home"));

  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::create_directories(fx.path("home/autostart"));
  ::chmod(fx.path("home/autostart").c_str(), 0500);
  // Mode 0500 lets the folder be listed and entered, but no file can be created in it.
  EXPECT_EQ(entry().registerEntry(), EACCES);
  ::chmod(fx.path("home/autostart").c_str(), 0700);
}

}  // namespace
}  // namespace kiv
