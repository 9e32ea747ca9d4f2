// Switching to a desktop application on a desktop of the test's own (a private
// Xvfb managed by openbox): an application with an open window is brought to
// the front through the window manager, never started a second time; one
// without a window is started; a program that cannot be executed is a failure.

#include "session/ApplicationSwitcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/desktop/LoopChildReaper.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include it last.
#include "tests/support/PrivateOpenbox.h"

namespace kiv {
namespace {

using Outcome = ApplicationSwitcher::Outcome;

TEST(ApplicationSwitcher, RaisesARunningApplicationAndStartsOnlyWhenNoneRuns) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateOpenbox desk;
  ASSERT_TRUE(desk.started()) << "openbox did not start (package openbox)";
  test::DesktopFixture tree;
  tree.program("app");
  tree.write("bin/broken", "#!/no/such/interpreter\n", 0755);  // executable, cannot be executed
  auto env = tree.environment();
  auto read = [&](const std::string& id, const std::string& extra, const std::string& program) {
    auto application = readDesktopApplication(tree.entry(0, id, "App", extra, program), id, env);
    EXPECT_TRUE(application) << id;
    return application.value_or(DesktopApplication{});
  };
  const auto editor = read("org.example.Editor.desktop", "", "app");
  const auto viewer = read("viewer.desktop", "StartupWMClass=ViewerWindow\n", "app");
  const auto broken = read("broken.desktop", "", "broken");

  // Two editor windows and one of another application, which is in front.
  const Window editor1 = desk.addWindow("org.example.Editor", "Org.example.Editor");
  const Window editor2 = desk.addWindow("org.example.Editor", "Org.example.Editor");
  const Window other = desk.addWindow("other", "Other");
  ASSERT_TRUE(editor1 && editor2 && other);

  auto opened = X11Connection::open(desk.name());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  std::vector<pid_t> started;
  MainLoop loop;
  LoopChildReaper reaper(loop);
  auto reap = [&](pid_t pid) {
    started.push_back(pid);
    reaper.adopt(pid);
  };
  ApplicationSwitcher switcher(connection.get(), env, reap);

  EXPECT_EQ(switcher.running(),
            (std::vector<RunningApplication>{{"", "Org.example.Editor", "org.example.Editor"},
                                             {"", "Other", "other"}}));

  // Running: the topmost of its windows comes to the front; nothing starts.
  EXPECT_EQ(switcher.open(editor), Outcome::raised);
  EXPECT_TRUE(test::eventually([&] { return desk.activeWindow() == editor2; }))
      << "active: " << desk.activeWindow();
  desk.activate(editor1);
  ASSERT_TRUE(test::eventually([&] { return desk.activeWindow() == editor1; }));
  desk.activate(other);
  ASSERT_TRUE(test::eventually([&] { return desk.activeWindow() == other; }));
  EXPECT_EQ(switcher.openID("org.example.Editor"), Outcome::raised) << "the ID without its suffix";
  EXPECT_TRUE(test::eventually([&] { return desk.activeWindow() == editor1; }));
  EXPECT_TRUE(started.empty()) << "a running application was started again";

  // No window of it: started. A program that cannot be executed: a failure.
  EXPECT_EQ(switcher.open(viewer), Outcome::started);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(switcher.open(broken), Outcome::failed);
  EXPECT_EQ(switcher.openID("missing.desktop"), Outcome::failed);
  EXPECT_EQ(started.size(), 1u);

  // A window of the viewer's StartupWMClass: raised instead of started.
  const Window viewerWindow = desk.addWindow("viewer-main", "ViewerWindow");
  desk.activate(other);
  ASSERT_TRUE(test::eventually([&] { return desk.activeWindow() == other; }));
  EXPECT_EQ(switcher.open(viewer), Outcome::raised);
  EXPECT_TRUE(test::eventually([&] { return desk.activeWindow() == viewerWindow; }));
  EXPECT_EQ(started.size(), 1u);

  // Without a window manager's lists nothing runs: every request starts.
  ApplicationSwitcher blind(nullptr, env, reap);
  EXPECT_TRUE(blind.running().empty());
  EXPECT_EQ(blind.open(editor), Outcome::started);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(loop.runUntil([&] { return reaper.pending() == 0; }, 10.0));
}

}  // namespace
}  // namespace kiv
