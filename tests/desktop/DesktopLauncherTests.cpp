/*
 * Starts real child processes from desktop entries and checks what they received through the files
 * they write. The programs are small shell scripts placed in the fixture's bin folder. A
 * successful start hands the child's pid to a callback, and from then on the receiver must reap
 * it: the launcher tests wait for the child themselves, while the LoopChildReaper tests pass it to
 * a reaper driven by the main loop. Output may be read only after the child has ended, since the
 * script writes it while running.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/desktop/DesktopLauncher.h"
#include "platform/desktop/LoopChildReaper.h"
#include "platform/loop/MainLoop.h"
#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

using Args = std::vector<std::string>;

// The launched program: writes its arguments, one per NUL-terminated record, and
// its working folder, into the file named by its first argument.
constexpr const char* kArgvWriter =
    "out=\"$1\"\nshift\n{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out\"\n";

// Waits for the child the launcher started (the test reaps it itself).
int waitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated for EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What the launched script recorded: its working folder from the first line, then the arguments it
// was given after the output path.
struct Written {
  std::string folder;
  Args arguments;
};

// Takes the text up to the first newline as the folder and splits the rest at NUL bytes, so blanks
// and newlines inside an argument survive. A file holding "/tmp", a newline, "a b" NUL "c" NUL
// gives the folder "/tmp" and the arguments "a b" and "c".
Written readArgs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  Written written;
  auto newline = text.find('\n');
  written.folder = text.substr(0, newline);
  std::string rest = newline == std::string::npos ? "" : text.substr(newline + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An argument is stored only when its NUL is reached: an empty argument is kept as an empty
    // string, and an unfinished tail is dropped.
    if (rest[i] == '\0') {
      written.arguments.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return written;
}

// The Exec line is full of shell syntax that would create marker files if a shell ran it. Both
// sides are checked: the pieces arrive as plain arguments, and no marker exists afterwards.
TEST(DesktopLauncher, ShellSyntaxInExecStaysLiteralArguments) {
  test::DesktopFixture tree;
  tree.program("argv-writer", kArgvWriter);
  auto env = tree.environment();
  std::string out = tree.path("argv.out");
  std::string marker = tree.path("marker");
  // Desktop-file escaping: "\\" in the file is one backslash before the Exec rules.
  tree.entry(0, "tools/writer.desktop", "Writer", "Path=" + tree.root() + "\n",
             "argv-writer " + out + " ; touch " + marker + "1 \"$(touch " + marker +
                 "2)\" '`touch " + marker + "3`' | touch " + marker + "4 && " + marker +
                 "5 \"a \\\\\"b\\\\\" c\" %f 50%%");
  pid_t started = -1;
  auto result = launchDesktopID("tools-writer.desktop", env, [&](pid_t pid) { started = pid; });
  ASSERT_TRUE(result.ok()) << result.detail;
  ASSERT_EQ(result.pid, started);
  // The wait comes before reading the output, and it also reaps the child, which nothing else here
  // does.
  int status = waitFor(started);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Written written = readArgs(out);
  // The output path is missing because the script shifts it off. The quoted argument is unescaped
  // twice: the file has a \\"b\\" c, the key file rules make it a \"b\" c, and the Exec rules a
  // "b" c. %f vanishes and 50%% becomes 50%.
  EXPECT_EQ(written.arguments,
            (Args{";", "touch", marker + "1", "$(touch " + marker + "2)", "'`touch", marker + "3`'",
                  "|", "touch", marker + "4", "&&", marker + "5", "a \"b\" c", "50%"}));
  EXPECT_EQ(written.folder, tree.root());  // the entry's Path
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(std::filesystem::exists(marker + std::to_string(i))) << "marker " << i;
  }
}

TEST(DesktopLauncher, RefusesWhatIsNotAnInstalledApplication) {
  test::DesktopFixture tree;
  tree.program("app");
  auto env = tree.environment();
  // The user's copy decides for the ID, so hiding it there also hides the system copy written
  // next; the lookup does not move on to data1.
  tree.entry(0, "hidden.desktop", "Hidden", "Hidden=true\n");
  tree.entry(1, "hidden.desktop", "Shadowed system copy");
  tree.entry(0, "gone.desktop", "Gone", "", "no-such-program");
  // A refusal must come before any child exists, so this callback fails the test if it is called.
  auto noReap = [](pid_t) { ADD_FAILURE() << "nothing should start"; };
  for (const char* id : {"hidden.desktop", "gone.desktop", "missing.desktop", "..-x.desktop"}) {
    auto result = launchDesktopID(id, env, noReap);
    EXPECT_EQ(result.error, DesktopLaunchError::notInstalled) << id;
  }
  EXPECT_EQ(description(DesktopLaunchError::notInstalled),
            "That application is not installed on this computer.");
}

TEST(DesktopLauncher, FindsAnIDWithoutItsSuffixAndReportsAFailedExec) {
  test::DesktopFixture tree;
  tree.program("argv-writer", kArgvWriter);
  auto env = tree.environment();
  std::string out = tree.path("argv.out");
  tree.entry(1, "org.example.Writer.desktop", "Writer", "", "argv-writer " + out + " x");
  pid_t started = -1;
  // The ID is given without .desktop, and the launcher still finds the file.
  auto result = launchDesktopID("org.example.Writer", env, [&](pid_t pid) { started = pid; });
  ASSERT_TRUE(result.ok()) << result.detail;
  waitFor(started);
  EXPECT_EQ(readArgs(out).arguments, Args{"x"});
  EXPECT_EQ(readArgs(out).folder, "/");  // no Path: the home folder ("/" in tests)

  // The program vanished (or lost its execute bit) after the entry was read.
  auto application =
      readDesktopApplication(tree.path("data1/applications/org.example.Writer.desktop"),
                             "org.example.Writer.desktop", env);
  ASSERT_TRUE(application);
  std::filesystem::remove(tree.bin() + "/argv-writer");
  // The application was read while its program existed, so only the start itself can notice the
  // removal. No child is left to reap, and so the callback must not run.
  auto failed = launchDesktopApplication(*application, env, [](pid_t) { ADD_FAILURE(); });
  EXPECT_EQ(failed.error, DesktopLaunchError::spawnFailed);
  EXPECT_FALSE(failed.detail.empty());
}

// A program made for a terminal (Terminal=true) starts as the command of the
// desktop's terminal, found the XDG way first; without a terminal it is not an
// application that can be started here, so it is not read as one.
TEST(DesktopLauncher, TerminalProgramsStartInTheDesktopsTerminal) {
  test::DesktopFixture tree;
  tree.program("htop");
  auto env = tree.environment();
  const std::string entry =
      tree.entry(0, "htop.desktop", "Htop", "Terminal=true\n", "htop -d 10 %F");
  EXPECT_FALSE(readDesktopApplication(entry, "htop.desktop", env)) << "no terminal here";
  EXPECT_FALSE(terminalCommand(env.searchPath));

  const std::string out = tree.path("terminal.out");
  // A terminal gets the command to run as its own arguments, so the output path cannot be passed
  // as the first one as in kArgvWriter; it is written into the script instead.
  const std::string writer =
      "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"" + out + "\"\n";
  struct Case {
    const char* terminal;
    Args arguments;
  };
  // The order of the rows matters: x-terminal-emulator stays installed when xdg-terminal-exec is
  // added, so the second row shows which one is preferred. The first needs -e before the command,
  // the second takes the command directly. %F leaves no argument in either.
  const Case cases[] = {
      {"x-terminal-emulator", {"-e", tree.bin() + "/htop", "-d", "10"}},
      {"xdg-terminal-exec", {tree.bin() + "/htop", "-d", "10"}},  // chosen over the other
  };
  for (const auto& c : cases) {
    tree.program(c.terminal, writer);
    // The terminal is looked up when the entry is read, so the entry is read again after each new
    // terminal is installed.
    auto application = readDesktopApplication(entry, "htop.desktop", env);
    ASSERT_TRUE(application) << c.terminal;
    EXPECT_EQ(application->terminal.front(), tree.bin() + "/" + c.terminal);
    pid_t started = -1;
    auto result = launchDesktopApplication(*application, env, [&](pid_t pid) { started = pid; });
    ASSERT_TRUE(result.ok()) << result.detail;
    int status = waitFor(started);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.terminal;
    EXPECT_EQ(readArgs(out).arguments, c.arguments) << c.terminal;
  }
  // A plain program never goes through the terminal.
  tree.program("app");
  auto plain = readDesktopApplication(tree.entry(0, "plain.desktop", "Plain", "Terminal=false\n"),
                                      "plain.desktop", env);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->terminal.empty());
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(LoopChildReaper, ReapsEndedChildrenOnTheLoop) {
  test::DesktopFixture tree;
  tree.program("quick", "exit 3\n");
  tree.program("slow", "read line\n");  // waits on stdin, which is /dev/null: ends at once too
  auto env = tree.environment();
  tree.entry(0, "quick.desktop", "Quick", "", "quick");
  tree.entry(0, "slow.desktop", "Slow", "", "slow");
  MainLoop loop;
  LoopChildReaper reaper(loop);
  std::vector<pid_t> pids;
  for (const char* id : {"quick.desktop", "slow.desktop"}) {
    // The reaper supplies the callback that takes over each pid, so this test never waits for a
    // child itself.
    auto result = launchDesktopID(id, env, reaper.reaper());
    ASSERT_TRUE(result.ok()) << result.detail;
    pids.push_back(result.pid);
  }
  // Both still count even if they have already ended, because they are reaped only once the loop
  // runs.
  EXPECT_EQ(reaper.pending(), 2u);
  ASSERT_TRUE(loop.runUntil([&] { return reaper.pending() == 0; }, 10.0));
  for (pid_t pid : pids) {
    // Clearing errno first keeps an older ECHILD from passing the check below.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "already reaped, no zombie left";
  }
}

// Waits until `pid` has ended, leaving it to be reaped.
void waitUntilEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Without a pidfd the loop gets no event when a child ends, so the reaper has to ask on a timer.
// The replacement opener forces that path by failing for every pid.
TEST(LoopChildReaper, AsksAfterChildrenWithoutAPidfdOnTheLoopTimer) {
  test::DesktopFixture tree;
  tree.program("fine", "exit 0\n");
  tree.program("failing", "exit 3\n");
  auto env = tree.environment();
  tree.entry(0, "fine.desktop", "Fine", "", "fine");
  tree.entry(0, "failing.desktop", "Failing", "", "failing");
  // In virtual time the timer moves only with advance(), so the test decides when the reaper asks.
  MainLoop loop(MainLoop::Mode::virtualTime);
  // No descriptor left for a pidfd.
  auto reaper = std::make_unique<LoopChildReaper>(loop, [](pid_t) {
    errno = EMFILE;
    return -1;
  });
  std::map<std::string, bool> exits;
  std::vector<pid_t> pids;
  for (std::string name : {"fine", "failing"}) {
    // The name is captured by value because the handler runs after this round of the loop is over;
    // a reference would outlive the string.
    auto result = launchDesktopID(name + ".desktop", env, [&, name](pid_t pid) {
      reaper->adopt(pid, [&, name](bool clean) {
        exits[name] = clean;
        // The reaper is destroyed from inside one of its own handlers, so it must not touch its
        // members after that call returns.
        if (exits.size() == 2) reaper.reset();  // the last handler drops the reaper
      });
    });
    ASSERT_TRUE(result.ok()) << result.detail;
    pids.push_back(result.pid);
  }
  // Both children must have ended before time moves, so that a single poll finds them both.
  for (pid_t pid : pids) waitUntilEnded(pid);
  loop.runUntilIdle();
  EXPECT_TRUE(exits.empty()) << "not before the timer asks";
  loop.advance(LoopChildReaper::kPollSeconds);
  // The handler gets true for exit code 0 and false for 3.
  EXPECT_EQ(exits, (std::map<std::string, bool>{{"fine", true}, {"failing", false}}));
  EXPECT_FALSE(reaper);
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "reaped, no zombie left";
  }
}

}  // namespace
}  // namespace kiv
