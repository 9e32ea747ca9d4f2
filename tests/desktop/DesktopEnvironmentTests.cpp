/*
 * Builds the desktop environment from a map of variables instead of the process's own, so the
 * results do not depend on the machine running the tests. One environment sets the variables and
 * one leaves nearly all unset to show the defaults.
 */
#include "platform/desktop/DesktopEnvironment.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

using Folders = std::vector<std::string>;

DesktopEnvironment fromMap(const std::map<std::string, std::string>& variables) {
  return DesktopEnvironment::fromVariables([&](const char* name) {
    // A variable not in the map reads as an empty string, which is how the defaults below come
    // about.
    auto it = variables.find(name);
    return it == variables.end() ? std::string() : it->second;
  });
}

TEST(DesktopEnvironment, ReadsTheXdgVariablesWithTheirDefaults) {
  test::DesktopFixture tree;
  // The theme name is read from this file, found through XDG_CONFIG_HOME.
  tree.write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Papirus\n");
  auto env = fromMap({{"HOME", "/home/u"},
                      {"XDG_DATA_DIRS", "/usr/share:relative/share::/opt/share"},
                      {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                      {"PATH", "/usr/bin:.:bin:/bin"},
                      {"LC_MESSAGES", "de_DE.UTF-8"},
                      {"LANG", "fr_FR.UTF-8"},
                      {"XDG_CONFIG_HOME", tree.path("config")}});
  EXPECT_EQ(env.dataDirs, (Folders{"/home/u/.local/share", "/usr/share", "/opt/share"}));
  EXPECT_EQ(env.applicationDirs().front(), "/home/u/.local/share/applications");
  EXPECT_EQ(env.currentDesktops, (Folders{"ubuntu", "GNOME"}));
  EXPECT_EQ(env.searchPath, (Folders{"/usr/bin", "/bin"}));  // relative entries never count
  // LC_MESSAGES wins over LANG.
  EXPECT_EQ(env.locale, "de_DE.UTF-8");
  EXPECT_EQ(env.iconTheme, "Papirus");
  EXPECT_EQ(env.iconDirs.front(), "/home/u/.icons");
  EXPECT_EQ(env.pixmapDirs.back(), "/usr/share/pixmaps");

  // A relative XDG_DATA_HOME is ignored, so the folder under HOME is used.
  auto defaults = fromMap({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}});
  EXPECT_EQ(defaults.dataDirs, (Folders{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  EXPECT_TRUE(defaults.currentDesktops.empty());
  EXPECT_TRUE(defaults.iconTheme.empty());
}

}  // namespace
}  // namespace kiv
