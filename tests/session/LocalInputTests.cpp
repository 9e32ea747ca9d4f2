// Local input as the platform reports it, on an Xorg with the dummy driver:
// the program's own screen-saver suspension, taken and lifted through its
// power port as when a phone comes and goes, restarts the X idle count, and is
// still no local input; another client's motion afterwards is.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/power/PowerAssertionPort.h"
#include "session/SystemPlatform.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ScopedEnvironment.h"

// Xlib's macros clash with GoogleTest: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kiv {
namespace {

TEST(LocalInput, ThePhonesComingAndGoingIsNoLocalInputButAnotherClientsMotionIs) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  test::ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", folder);
  environment.set("DISPLAY", xorg.name());
  // In a child of its own: one platform per process.
  const pid_t pid = fork();
  if (pid == 0) {
    [&] {
      MainLoop loop;
      auto system = systemPlatform(loop);
      const Platform& p = system->platform();
      ASSERT_TRUE(p.localIdleSeconds && p.power.create);
      Display* someone = XOpenDisplay(xorg.name().c_str());
      ASSERT_TRUE(someone);
      const auto pass = [&](double seconds) { loop.runUntil([] { return false; }, seconds); };
      XTestFakeMotionEvent(someone, -1, 10, 10, CurrentTime);
      XSync(someone, False);
      pass(0.6);
      const auto before = p.localIdleSeconds();
      ASSERT_TRUE(before);
      EXPECT_GE(*before, 0.5);

      // A phone comes: the displays are kept awake; it goes: that ends.
      std::optional<std::uint32_t> held;
      bool answered = false;
      p.power.create(std::string(kPreventUserIdleDisplaySleep), "A phone watches",
                     [&](std::optional<std::uint32_t> id) {
                       held = id;
                       answered = true;
                     });
      ASSERT_TRUE(loop.runUntil([&] { return answered; }, 10));
      ASSERT_TRUE(held) << "the display-sleep assertion was refused";
      p.power.release(*held);
      const auto after = p.localIdleSeconds();
      ASSERT_TRUE(after);
      std::printf("local idle %.3f s before the phone came and went, %.3f s after\n", *before,
                  *after);
      EXPECT_GE(*after, *before) << "the program's own reset is no local input";

      pass(1.2);
      XTestFakeMotionEvent(someone, -1, 40, 40, CurrentTime);
      XSync(someone, False);
      const auto moved = p.localIdleSeconds();
      ASSERT_TRUE(moved);
      EXPECT_LT(*moved, 0.5) << "another client's motion is local input";
      XCloseDisplay(someone);
    }();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
