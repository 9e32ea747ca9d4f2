/*
 * Opens addresses through small shell scripts that take the place of xdg-open and record what they
 * were given. The opener starts the program and reports through a callback once the main loop has
 * seen the result, so the tests have to run the loop to get an answer.
 */
#include "platform/desktop/UrlOpener.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kiv {
namespace {

struct OpenerFixture : ::testing::Test {
  std::filesystem::path folder;
  MainLoop loop;

  void SetUp() override {
    char pattern[] = "/tmp/pivra-opener.XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A stand-in for xdg-open that writes its arguments, one per line, and exits.
  std::string fakeOpener(int exitCode) {
    auto path = folder / "xdg-open";
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                        << (folder / "args").string() << "\nls /proc/self/fd > "
                        << (folder / "fds").string() << "\nexit " << exitCode << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }
  // Turns the callback into a return value by running the loop for up to 10 seconds. No value
  // means no answer came, which fails a comparison with either true or false.
  std::optional<bool> open(UrlOpener& opener, const std::string& url) {
    std::optional<bool> result;
    opener.open(url, [&](bool opened) { result = opened; });
    loop.runUntil([&] { return result.has_value(); }, 10);
    return result;
  }
  std::string read(const char* name) {
    std::ifstream in(folder / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(OpenerFixture, PassesExactlyTheAddress) {
  UrlOpener opener(loop, fakeOpener(0));
  const std::string url = "https://updates.example.test/downloads/a;touch $(x)'\"?.zip";
  EXPECT_EQ(open(opener, url), true);
  // The script writes one line per argument, so a single line shows that the address was neither
  // split nor expanded.
  EXPECT_EQ(read("args"), url + "\n");
  // Only standard input, output and error (and the listing's own descriptor).
  std::string fds = read("fds");
  EXPECT_LE(std::count(fds.begin(), fds.end(), '\n'), 4) << fds;
}

// A program that exits with an error and one that cannot be started both give false.
TEST_F(OpenerFixture, FailuresAreReported) {
  UrlOpener exitsOne(loop, fakeOpener(1));
  EXPECT_EQ(open(exitsOne, "https://example.test/"), false);
  UrlOpener missing(loop, (folder / "no-such-program").string());
  EXPECT_EQ(open(missing, "https://example.test/"), false);
}

TEST_F(OpenerFixture, TheBrowserStartsWithNoSignalBlocked) {
  // The program blocks its termination signals and reads them from a signalfd;
  // a browser started from it must still end on SIGTERM.
  auto path = folder / "mask";
  std::ofstream(path) << "#!/bin/sh\ngrep SigBlk /proc/self/status > "
                      << (folder / "mask.txt").string() << "\n";
  chmod(path.c_str(), 0755);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  // A child normally inherits the signal mask, so the signals are blocked before the opener starts
  // the script, which then reports the mask it has.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  UrlOpener opener(loop, path.string());
  const auto opened = open(opener, "https://example.test/");
  // Restored before the checks so that the blocked signals do not carry over into later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(opened, true);
  EXPECT_EQ(read("mask.txt"), "SigBlk:\t0000000000000000\n");
}

TEST_F(OpenerFixture, DestroyedWhileAChildRuns) {
  auto path = folder / "slow";
  std::ofstream(path) << "#!/bin/sh\nsleep 0.3\n";
  chmod(path.c_str(), 0755);
  bool called = false;
  {
    UrlOpener opener(loop, path.string());
    opener.open("https://example.test/", [&](bool) { called = true; });
  }
  // The script sleeps 0.3 seconds and the loop runs for 0.5, long enough for a late callback to
  // show up after the opener is gone.
  loop.runUntil([] { return false; }, 0.5);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kiv
