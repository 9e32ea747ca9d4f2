#pragma once

// An Xorg server of the test's own with the dummy video driver, for tests that
// need real CRTCs, gamma ramps and a screen that can grow (Xvfb has none of
// these). Started as `Xorg -displayfd 3 -noreset -nolisten tcp -config <abs>
// -logfile <tmp>`: the server binds the first display number whose socket is
// free and reports it, so no other server or relay ever shares it (see
// PrivateXvfb.h). It dies with the thread that started it and is stopped by
// its process id. Xorg needs root for an absolute -config path; where it cannot start the
// test is skipped with the reason, and under CI (CI=true) it fails instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DisplaySocket.h"
#include "tests/support/X11TestServer.h"
#include "tests/support/Xrandr.h"

extern char** environ;

namespace kiv::test {

class PrivateXorg {
 public:
  explicit PrivateXorg(const std::string& config) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      reason_ = "cannot make a pipe for Xorg";
      return;
    }
    static std::atomic<int> started{0};
    log_ = "/tmp/pivra-xorg-" + std::to_string(getpid()) + "-" + std::to_string(started++) + ".log";
    pid_ = startDisplayServer({"Xorg", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-config",
                               config, "-logfile", log_},
                              pipeFds[1], true);
    close(pipeFds[1]);
    if (pid_ < 0) {
      close(pipeFds[0]);
      reason_ = "cannot fork for Xorg";
      return;
    }
    // The server writes its display number once it listens; it picks a free
    // one itself, whatever other tests and runs start meanwhile.
    if (auto number = readDisplayNumber(pipeFds[0], std::chrono::seconds(60))) {
      number_ = *number;
      started_ = true;
    }
    close(pipeFds[0]);
    if (started_) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      reason_ = describeFailure(status);
    } else {
      stop();
      reason_ = "Xorg did not start listening within 60 s (log " + log_ + ")";
    }
  }
  ~PrivateXorg() {
    stop();
    if (started_) std::remove(log_.c_str());
  }
  PrivateXorg(const PrivateXorg&) = delete;
  PrivateXorg& operator=(const PrivateXorg&) = delete;

  bool started() const { return started_; }
  const std::string& reason() const { return reason_; }
  std::string name() const { return ":" + std::to_string(number_); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string describeFailure(int status) const {
    std::ostringstream out;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      out << "Xorg is not installed (packages xserver-xorg-core, xserver-xorg-video-dummy)";
      return out.str();
    }
    out << "Xorg could not start";
    if (getuid() != 0) out << " (not root: Xorg refuses an absolute -config path)";
    std::ifstream in(log_);
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("(EE)") != std::string::npos) last += "\n  " + line;
    }
    out << last;
    return out.str();
  }

  int number_ = -1;
  pid_t pid_ = -1;
  bool started_ = false;
  std::string log_;
  std::string reason_;
};

// Runs `xrandr -display <display> <args...>` (no shell) and expects it to succeed.
inline void runXrandr(const std::string& display, std::vector<std::string> args) {
  ASSERT_TRUE(xrandr(display, args)) << "xrandr " << (args.empty() ? "" : args.front());
}

#define START_XORG_OR_SKIP(server)                             \
  do {                                                         \
    if (!(server).started()) {                                 \
      if (::kiv::test::underCi()) FAIL() << (server).reason(); \
      GTEST_SKIP() << (server).reason();                       \
    }                                                          \
  } while (0)

}  // namespace kiv::test
