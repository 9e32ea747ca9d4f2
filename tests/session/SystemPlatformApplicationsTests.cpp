// The platform's application ports on a desktop of the test's own (a private
// Xvfb managed by openbox), read through the wiring of `systemPlatform`: the
// desktop entries of a scratch XDG tree, the running applications from the
// window manager, and the launch that brings a running one forward.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/SystemPlatform.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include it last.
#include "tests/support/PrivateOpenbox.h"

namespace kiv {
namespace {

// The platform's application ports on a desktop of the test's own: the
// catalog hears of the applications with open windows (EWMH), switching to one
// of them brings its window to the front instead of starting it again, and a
// program that cannot be executed is reported as not opened.
TEST(SystemPlatform, ApplicationsComeFromAndGoToTheWindowManager) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateOpenbox desk;
  ASSERT_TRUE(desk.started()) << "openbox did not start (package openbox)";
  test::DesktopFixture tree;
  tree.program("editor");
  tree.write("bin/broken", "#!/no/such/interpreter\n", 0755);
  const std::string editorEntry =
      tree.entry(0, "org.example.Editor.desktop", "Editor", "", "editor");
  tree.entry(0, "broken.desktop", "Broken", "", "broken");
  const Window editor = desk.addWindow("org.example.Editor", "Org.example.Editor");
  const Window other = desk.addWindow("other", "Other");
  ASSERT_TRUE(editor && other);

  test::ScopedEnvironment environment;
  environment.set("DISPLAY", desk.name());
  environment.set("XDG_CONFIG_HOME", tree.path("config"));
  environment.set("XDG_DATA_HOME", tree.path("data0"));
  environment.set("XDG_DATA_DIRS", tree.path("data1"));
  environment.set("PATH", tree.bin() + ":/usr/bin:/bin");
  // No session bus: the applications need none, and the accessibility library
  // leaks a little each time a process connects it again.
  environment.unset("DBUS_SESSION_BUS_ADDRESS");
  MainLoop loop;
  auto system = systemPlatform(loop);
  const Platform& p = system->platform();

  const auto running = p.desktop.running();
  EXPECT_EQ(running,
            (std::vector<RunningApplication>{{"", "Org.example.Editor", "org.example.Editor"},
                                             {"", "Other", "other"}}));
  const auto catalog = AppCatalog::scan(p.desktop.environment, running, {});
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.front().app.bundleID, "org.example.Editor.desktop") << "running first";

  // The editor runs: its window comes to the front, for the input's application
  // keys and for the catalog's launch. Starting it again would fail for the
  // latter, since its program has lost its execute bit since it was catalogued.
  EXPECT_TRUE(p.input.applications.launch("org.example.Editor.desktop"));
  EXPECT_TRUE(test::eventually([&] { return desk.activeWindow() == editor; }));
  desk.activate(other);
  ASSERT_TRUE(test::eventually([&] { return desk.activeWindow() == other; }));
  const auto record =
      AppCatalog::readAppBundle(editorEntry, "org.example.Editor.desktop", p.desktop.environment);
  ASSERT_TRUE(record);
  ASSERT_EQ(::chmod(tree.path("bin/editor").c_str(), 0644), 0);
  auto open = [&](const InstalledAppRecord& app) {
    std::optional<std::optional<bool>> outcome;
    p.launchApplication(app, [&](std::optional<bool> opened) { outcome = opened; });
    EXPECT_FALSE(outcome) << "answered inside the call";
    EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, 10));
    return outcome.value_or(std::nullopt);
  };
  EXPECT_EQ(open(*record), true);
  EXPECT_TRUE(test::eventually([&] { return desk.activeWindow() == editor; }));

  // A spawn that fails is a failure, for the catalog's launch and the input's.
  const auto broken = AppCatalog::readAppBundle(tree.path("data0/applications/broken.desktop"),
                                                "broken.desktop", p.desktop.environment);
  ASSERT_TRUE(broken);
  EXPECT_EQ(open(*broken), false);
  EXPECT_TRUE(p.input.applications.isInstalled("broken.desktop"));
  EXPECT_FALSE(p.input.applications.launch("broken.desktop"));
}

// The window ports as the platform hands them out, on a desktop of the test's
// own: the window in front, the applications and their windows for gathering,
// and a window moved through them, all read back from the window manager.
TEST(SystemPlatform, WindowPortsAnswerFromTheWindowManager) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateOpenbox desk;
  ASSERT_TRUE(desk.started()) << "openbox did not start (package openbox)";
  test::DesktopFixture tree;
  const Window editor = desk.addWindow("org.example.Editor", "Org.example.Editor");
  ASSERT_TRUE(editor);

  test::ScopedEnvironment environment;
  environment.set("DISPLAY", desk.name());
  environment.set("XDG_CONFIG_HOME", tree.path("config"));
  environment.unset("DBUS_SESSION_BUS_ADDRESS");
  MainLoop loop;
  auto system = systemPlatform(loop);
  const Platform& p = system->platform();

  // Arranging the window in front.
  ASSERT_TRUE(p.stream.frontWindow.isTrusted && p.stream.frontWindow.frontWindow);
  EXPECT_TRUE(p.stream.frontWindow.isTrusted());
  EXPECT_EQ(p.stream.frontWindow.frontWindow(), std::optional<WindowID>(editor));

  // Gathering: the editor is one application with one window.
  EXPECT_TRUE(p.windows.isTrusted());
  std::optional<std::uint64_t> application;
  for (const auto& app : p.windows.applications()) {
    const auto windows = p.windows.windows(app.id);
    if (windows && *windows == std::vector<std::uint64_t>{editor}) application = app.id;
  }
  ASSERT_TRUE(application) << "the editor's window is in no application";
  EXPECT_TRUE(p.windows.isStandard(editor));
  const auto before = p.windows.frame(editor);
  ASSERT_TRUE(before);
  p.windows.setPosition(editor, before->x + 40, before->y + 30);
  EXPECT_TRUE(loop.runUntil(
      [&] {
        const auto now = p.windows.frame(editor);
        return now && now->x == before->x + 40 && now->y == before->y + 30 &&
               now->width == before->width && now->height == before->height;
      },
      10))
      << "the window did not move";
}

}  // namespace
}  // namespace kiv
