#pragma once

// Test helpers for code that talks to a real X server.
//
// `requireDisplay()` gives the DISPLAY that scripts/test exports (its Xvfb). Without
// one the calling test is skipped with the reason, except under CI (CI=true), where
// a missing X server is a failure: those tests must run there.
//
// `PrivateXvfb` starts an Xvfb of the test's own on a free display number, for tests
// that need to stop or break the server; it is killed by its process id at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
  // Starts `Xvfb :N -screen 0 <screen> <extraArguments...>` on the first free N from
  // 150; `started()` tells whether the server came up within five seconds.
  explicit PrivateXvfb(const std::string& screen = "640x480x24",
                       const std::vector<std::string>& extraArguments = {}) {
    for (int n = 150 + static_cast<int>(getpid() % 50); n < 260; ++n) {
      struct stat info {};
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (!isFree(n)) continue;
      // Leftovers of a killed server: gone before ours starts, so that the socket
      // seen below is the new server's.
      unlink(socket.c_str());
      unlink(lock.c_str());
      number_ = n;
      // Built before fork: the child only calls exec.
      std::vector<std::string> arguments = {
          "Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp"};
      arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
        execvp("Xvfb", argv.data());
        _exit(127);
      }
      for (int i = 0; i < 100; ++i) {
        if (stat(socket.c_str(), &info) == 0) {
          started_ = true;
          return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
  }
  ~PrivateXvfb() { stop(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool started() const { return started_; }
  std::string name() const { return ":" + std::to_string(number_); }
  // Kills the server at once, as a crash would.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      // A killed server leaves its socket and lock behind; they were ours.
      unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
      unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
    }
  }

  // A display number is free when no live server holds its lock; a socket or lock
  // left by a server that was killed does not count (Xvfb replaces both).
  static bool isFree(int n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    FILE* file = std::fopen(lock.c_str(), "r");
    if (!file) {
      struct stat info {};
      return stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) != 0;
    }
    long pid = 0;
    const bool read = std::fscanf(file, "%ld", &pid) == 1;
    std::fclose(file);
    return read && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

 private:
  int number_ = -1;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace kiv::test
