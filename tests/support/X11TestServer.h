#pragma once

// Test helpers for code that talks to a real X server.
//
// `requireDisplay()` gives the DISPLAY that scripts/test exports (its Xvfb). Without
// one the calling test is skipped with the reason, except under CI (CI=true), where
// a missing X server is a failure: those tests must run there.
//
// `PrivateXvfb` starts an Xvfb of the test's own on a display number it picks, for tests
// that need to stop or break the server; it is killed by its process id at the end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Call through SKIP_WITHOUT_X_SERVER() at the top of a test.
inline std::optional<std::string> displayOrReason(std::string& reason) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return std::string(display);
  reason = "no X server: DISPLAY is not set (scripts/test starts Xvfb)";
  return std::nullopt;
}

#define SKIP_WITHOUT_X_SERVER()                         \
  do {                                                  \
    std::string skipReason;                             \
    if (!::kiv::test::displayOrReason(skipReason)) {    \
      if (::kiv::test::underCi()) FAIL() << skipReason; \
      GTEST_SKIP() << skipReason;                       \
    }                                                   \
  } while (0)

class PrivateXvfb {
 public:
  // Starts `Xvfb -displayfd <screen> <extraArguments...>` so the server itself picks a
  // free display number and reports it; `started()` tells whether it came up within five seconds.
  explicit PrivateXvfb(const std::string& screen = "640x480x24",
                       const std::vector<std::string>& extraArguments = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    // Built before fork: the child only calls exec.
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                          screen, "-nolisten",  "tcp", "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(pipeFds[1]);
    std::string digits;
    pollfd p{pipeFds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(pipeFds[0], &c, 1) != 1) break;
      if (c == '\n') {
        number_ = std::stoi(digits);
        started_ = true;
        break;
      }
      digits.push_back(c);
    }
    close(pipeFds[0]);
  }
  ~PrivateXvfb() { stop(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool started() const { return started_; }
  std::string name() const { return ":" + std::to_string(number_); }
  // Kills the server at once, as a crash would, and removes what it leaves behind
  // so the display number is free again.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      if (number_ >= 0) {
        unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
        unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
      }
    }
  }

 private:
  int number_ = -1;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace kiv::test
