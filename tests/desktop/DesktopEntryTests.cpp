/*
 * Follows a desktop file from its text to an application that can be listed and started. The first
 * tests take the separate steps: splitting an Exec line, parsing the key file and deriving an ID
 * from a path. The later ones build a temporary tree in which data0 holds the user's entries and
 * data1 the system's, then look up, read and walk the entries there. Where folders compete, data0
 * comes first, and several checks depend on that order.
 */
#include <gtest/gtest.h>

#include "platform/desktop/DesktopApplications.h"
#include "platform/desktop/DesktopExec.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopExec, SplitsIntoLiteralArguments) {
  struct Case {
    const char* what;
    const char* exec;
    // No value means the whole line is refused, as with "%U", where removing the code leaves no
    // program to start.
    std::optional<Args> expected;
  };
  // A code that is an argument by itself takes the argument with it, while "--file=%f" still
  // leaves "--file=". Quotes make an argument even with nothing between them, so an empty one is
  // kept, except in first place, where it would be the program's name.
  const Case cases[] = {
      {"field codes alone vanish", "gedit %U", Args{"gedit"}},
      {"every known code is removed", "app %f %F %u %i %c %k %d %D %n %N %v %m", Args{"app"}},
      {"a code inside an argument leaves the rest", "app --file=%f", Args{"app", "--file="}},
      {"%% is a literal percent", "app 100%%", Args{"app", "100%"}},
      {"quotes keep spaces", "\"/opt/My App/run\" \"a b\"", Args{"/opt/My App/run", "a b"}},
      {"escapes inside quotes", R"(app "say \"hi\" \$HOME \`x\` \\")",
       Args{"app", R"(say "hi" $HOME `x` \)"}},
      {"an empty quoted argument stays", "app \"\"", Args{"app", ""}},
      {"runs of blanks separate once", "app \t a\n  b", Args{"app", "a", "b"}},
      {"shell syntax stays literal", "app ; rm -rf x | y && $(z) 'q w' >f",
       Args{"app", ";", "rm", "-rf", "x", "|", "y", "&&", "$(z)", "'q", "w'", ">f"}},
      {"unterminated quote", "app \"open", std::nullopt},
      {"unknown field code", "app %z", std::nullopt},
      {"percent at the end", "app %", std::nullopt},
      {"nothing but codes", "%U", std::nullopt},
      {"empty program", "\"\" arg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitExec(c.exec), c.expected) << c.what;
}

TEST(DesktopKeyFile, DecodesValuesAndPicksTheTranslation) {
  // Name appears twice in the first group and once more in [Other]. The first value in a group
  // wins, and a later group does not touch it.
  auto file = DesktopKeyFile::parse(
      "# comment\n[Desktop Entry]\nName=Files\nName[de]=Dateien\nName[de_AT]=Dateien AT\n"
      "Name[sr@latin]=Datoteke\nComment = a\\sb\\\\c\\td\nKeywords=a\\;b;c;;\nNoDisplay=True\n"
      "Name=second value ignored\n[Other]\nName=Other\n");
  EXPECT_EQ(file.firstGroup(), "Desktop Entry");
  struct Case {
    const char* locale;
    const char* expected;
  };
  // The encoding is dropped and the most specific translation wins: de_DE.UTF-8 has no Name[de_DE]
  // and falls back to Name[de], while de_AT finds its own. sr_RS@latin loses the country but keeps
  // the modifier. fr_FR has no translation and gets the plain key.
  for (auto [locale, expected] : {Case{"", "Files"}, Case{"C", "Files"},
                                  Case{"de_DE.UTF-8", "Dateien"}, Case{"de_AT.UTF-8", "Dateien AT"},
                                  Case{"sr_RS@latin", "Datoteke"}, Case{"fr_FR", "Files"}}) {
    EXPECT_EQ(file.localeString("Desktop Entry", "Name", locale), expected) << locale;
  }
  EXPECT_EQ(file.string("Desktop Entry", "Comment"), "a b\\c\td");
  // An escaped semicolon belongs to its item, and the empty pieces left by ";;" are dropped.
  EXPECT_EQ(file.stringList("Desktop Entry", "Keywords"), (Args{"a;b", "c"}));
  EXPECT_EQ(file.boolean("Desktop Entry", "NoDisplay"), std::nullopt);  // only "true"/"false"
  EXPECT_EQ(file.string("Other", "Name"), "Other");
}

// The ID is the path below the applications folder with each slash turned into a dash, and only
// names ending in .desktop have one.
TEST(DesktopFileID, FollowsTheMenuRules) {
  EXPECT_EQ(desktopFileID("/d/applications", "/d/applications/kde/org.kde.kate.desktop"),
            "kde-org.kde.kate.desktop");
  EXPECT_EQ(desktopFileID("/d/applications/", "/d/applications/a.desktop"), "a.desktop");
  EXPECT_EQ(desktopFileID("/d/applications", "/d/applications/readme.txt"), std::nullopt);
  // The folder must match as a whole path component: "/d/applicationsx" begins with the same text
  // but is another folder.
  EXPECT_EQ(desktopFileID("/d/applications", "/d/applicationsx/a.desktop"), std::nullopt);
}

TEST(DesktopApplications, FindsTheEntryThatDecidesForAnID) {
  test::DesktopFixture tree;
  tree.program("app");
  auto env = tree.environment();
  // The ID has a dash where the path has a slash, so the lookup has to try "kde" as a subfolder.
  std::string nested = tree.entry(1, "kde/org.kde.kate.desktop", "Kate");
  std::string userCopy = tree.entry(0, "gedit.desktop", "User gedit");
  tree.entry(1, "gedit.desktop", "System gedit");
  tree.write("data0/.hidden/evil.desktop", "x");
  // Read as a path, "..-evil.desktop" would be applications/../evil.desktop, which is this file.
  // It exists so that the lookup fails because the ID is refused, not because nothing is there.
  tree.write("data0/evil.desktop", "x");

  EXPECT_EQ(findDesktopEntry("kde-org.kde.kate.desktop", env), nested);
  EXPECT_EQ(findDesktopEntry("gedit.desktop", env), userCopy);
  EXPECT_EQ(findDesktopEntry("missing.desktop", env), std::nullopt);
  // IDs cannot climb out of the applications folders or reach hidden ones.
  for (const char* id : {"..-evil.desktop", ".hidden-evil.desktop", "a/../evil.desktop", "gedit"}) {
    // "gedit" finds nothing although gedit.desktop exists: this lookup wants the full ID, and it
    // is launchDesktopID that also accepts one without the suffix.
    EXPECT_EQ(findDesktopEntry(id, env), std::nullopt) << id;
  }
}

TEST(DesktopApplications, ReadsOnlyApplicationsShownHere) {
  test::DesktopFixture tree;
  tree.program("app");
  auto env = tree.environment();
  env.currentDesktops = {"XFCE"};
  // A German locale makes Name[de] the chosen name, which the row with the blank translation
  // needs: the blank value is taken and the entry refused, with no return to Name=App.
  env.locale = "de_DE.UTF-8";
  struct Case {
    const char* what;
    std::string content;
    bool listed;
  };
  // Rows that start from this head are complete but for Exec, so the lines they add decide the
  // result.
  const std::string head = "[Desktop Entry]\nType=Application\nName=App\n";
  const Case cases[] = {
      {"plain application", head + "Exec=app %U\n", true},
      {"absolute program", head + "Exec=" + tree.bin() + "/app\n", true},
      {"NoDisplay", head + "Exec=app\nNoDisplay=true\n", false},
      {"Hidden", head + "Exec=app\nHidden=true\n", false},
      {"NoDisplay=false", head + "Exec=app\nNoDisplay=false\n", true},
      {"OnlyShowIn other desktop", head + "Exec=app\nOnlyShowIn=GNOME;KDE;\n", false},
      {"OnlyShowIn this desktop", head + "Exec=app\nOnlyShowIn=GNOME;XFCE;\n", true},
      {"NotShowIn this desktop", head + "Exec=app\nNotShowIn=XFCE;\n", false},
      {"TryExec missing", head + "Exec=app\nTryExec=not-there\n", false},
      {"TryExec present", head + "Exec=app\nTryExec=app\n", true},
      {"program not on the path", head + "Exec=not-there\n", false},
      {"relative program path", head + "Exec=bin/app\n", false},
      {"no Exec", head, false},
      {"broken Exec", head + "Exec=app \"x\n", false},
      {"a link, not an application",
       "[Desktop Entry]\nType=Link\nName=App\nExec=app\nURL=http://x\n", false},
      {"another group first", "[Other]\nA=b\n" + head + "Exec=app\n", false},
      {"no Name", "[Desktop Entry]\nType=Application\nExec=app\n", false},
      {"blank Name", "[Desktop Entry]\nType=Application\nName=  \nExec=app\n", false},
      {"blank translation hides the untranslated name",
       "[Desktop Entry]\nType=Application\nName=App\nName[de]= \nExec=app\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, so a result must come from the content just written.
    std::string path = tree.write("data0/applications/t.desktop", c.content);
    EXPECT_EQ(readDesktopApplication(path, "t.desktop", env).has_value(), c.listed) << c.what;
  }
  // The padding is one long comment line, which the parser would skip, so the entry is refused for
  // its length and not for its content.
  std::string big(kMaxDesktopEntryBytes + 1, '#');
  std::string path = tree.write("data0/applications/t.desktop", head + "Exec=app\n" + big);
  EXPECT_FALSE(readDesktopApplication(path, "t.desktop", env)) << "over the size limit";

  path = tree.write("data0/applications/t.desktop",
                    head +
                        "Name[de]=  Anwendung \nExec=app --x %f\nIcon=app-icon\n"
                        "StartupWMClass=AppWin\nPath=/tmp\n");
  // Reading through a link reports the file it points to, so the path checked below is the
  // canonical target and not link.desktop.
  std::filesystem::create_symlink(path, tree.path("link.desktop"));
  auto application = readDesktopApplication(tree.path("link.desktop"), "t.desktop", env);
  ASSERT_TRUE(application);
  EXPECT_EQ(application->name, "Anwendung");
  EXPECT_EQ(application->path, std::filesystem::canonical(path).string());
  EXPECT_EQ(application->arguments, (Args{"app", "--x"}));
  // The program is the full path found on the search path, while the first argument stays "app" as
  // the entry wrote it.
  EXPECT_EQ(application->program, tree.bin() + "/app");
  EXPECT_EQ(application->icon, "app-icon");
  EXPECT_EQ(application->startupWMClass, "AppWin");
  EXPECT_EQ(application->workingDirectory, "/tmp");
}

TEST(DesktopApplications, WalkKeepsTheFirstFilePerIDWithinItsLimits) {
  test::DesktopFixture tree;
  auto env = tree.environment();
  tree.write("data0/applications/a-b.desktop", "x");
  tree.write("data0/applications/a/b.desktop", "x");  // same ID, found later
  tree.write("data0/applications/z.desktop", "x");
  tree.write("data1/applications/z.desktop", "x");  // same ID, later folder
  tree.write("data0/applications/.hidden.desktop", "x");
  tree.write("data0/applications/notes.txt", "x");
  tree.write("data0/applications/1/2/3/4/deep4.desktop", "x");    // inside a level-4 folder
  tree.write("data0/applications/1/2/3/4/5/deep5.desktop", "x");  // level-5 folder not entered
  // Following this link would add "loop-z.desktop" to the list; its absence below shows that
  // linked folders are not entered.
  std::filesystem::create_directory_symlink(tree.path("data1/applications"),
                                            tree.path("data0/applications/loop"));

  auto walk = walkDesktopEntries(env.applicationDirs(), {});
  std::vector<std::string> ids, paths;
  for (const auto& e : walk.entries) {
    ids.push_back(e.id);
    paths.push_back(e.path);
  }
  // A folder's own files come before those in its subfolders, so a-b.desktop takes the ID before
  // a/b.desktop is reached. Hidden files and other suffixes are left out.
  EXPECT_EQ(ids, (Args{"a-b.desktop", "z.desktop", "1-2-3-4-deep4.desktop"}));
  EXPECT_EQ(paths[0], tree.path("data0/applications/a-b.desktop"));
  EXPECT_EQ(paths[1], tree.path("data0/applications/z.desktop"));
  // Skipping duplicates or stopping at the depth limit still counts as complete; the visit limit
  // and a stop request, tested below, do not.
  EXPECT_TRUE(walk.complete);

  // The visit limit counts every element (files and folders) across all folders.
  for (std::size_t limit : {1u, 2u, 3u}) {
    // The first applications folder alone holds seven elements, so limits of 1 to 3 all end the
    // walk there, with exactly that many visited.
    auto limited = walkDesktopEntries(env.applicationDirs(), {.maxVisited = limit});
    EXPECT_EQ(limited.visited, limit);
    EXPECT_FALSE(limited.complete);
  }
  // The callback asks to stop from the start, so the walk ends before it has collected an entry.
  auto stopped = walkDesktopEntries(env.applicationDirs(), {}, [] { return true; });
  EXPECT_TRUE(stopped.entries.empty());
  EXPECT_FALSE(stopped.complete);
}

}  // namespace
}  // namespace kiv
