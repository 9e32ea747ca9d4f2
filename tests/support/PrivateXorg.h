#pragma once

// An Xorg server of the test's own with the dummy video driver, for tests that
// need real CRTCs, gamma ramps and a screen that can grow (Xvfb has none of
// these). Started as `Xorg :N -noreset -nolisten tcp -config <abs> -logfile
// <tmp>` on the first free display number from 300 and stopped by its process
// id. Xorg needs root for an absolute -config path; where it cannot start the
// test is skipped with the reason, and under CI (CI=true) it fails instead.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/X11TestServer.h"
#include "tests/support/Xrandr.h"

extern char** environ;

namespace kiv::test {

class PrivateXorg {
 public:
  explicit PrivateXorg(const std::string& config) {
    for (int n = 300 + static_cast<int>(getpid() % 100); n < 500; ++n) {
      struct stat info {};
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (stat(socket.c_str(), &info) == 0 || stat(lock.c_str(), &info) == 0) continue;
      number_ = n;
      log_ = "/tmp/pivra-xorg-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".log";
      pid_ = fork();
      if (pid_ == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::string name = ":" + std::to_string(n);
        execlp("Xorg", "Xorg", name.c_str(), "-noreset", "-nolisten", "tcp", "-config",
               config.c_str(), "-logfile", log_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid_ < 0) {
        reason_ = "cannot fork for Xorg";
        return;
      }
      bool lost = false;  // another test's server took the number first
      for (int i = 0; i < 200 && !lost; ++i) {
        // The socket alone may be another server's that raced us to the same
        // number; the lock file names the server that holds it.
        if (stat(socket.c_str(), &info) == 0) {
          const pid_t holder = lockHolder(lock);
          if (holder == pid_) {
            started_ = true;
            return;
          }
          if (holder > 0) {
            lost = true;
            break;
          }
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          reason_ = describeFailure(status);
          // Another server took the number meanwhile: try the next one.
          if (reason_.find("already active") != std::string::npos || stat(lock.c_str(), &info) == 0)
            break;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (lost) {
        stop();  // ours fails on the taken number; try the next one
        continue;
      }
      if (pid_ > 0) {
        stop();
        reason_ = "Xorg did not open its socket within 10 s (log " + log_ + ")";
        return;
      }
    }
    if (reason_.empty()) reason_ = "no free X display number from 300";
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
  // The process id in an X lock file ("%10d\n"), or 0 while it is not
  // written yet.
  static pid_t lockHolder(const std::string& lock) {
    std::ifstream in(lock);
    long pid = 0;
    if (!(in >> pid)) return 0;
    return static_cast<pid_t>(pid);
  }

  std::string describeFailure(int status) const {
    std::ostringstream out;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      out << "Xorg is not installed (packages xserver-xorg-core, xserver-xorg-video-dummy)";
      return out.str();
    }
    out << "Xorg could not start on :" << number_;
    if (getuid() != 0) out << " (not root: Xorg refuses an absolute -config path)";
    std::ifstream in(log_);
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("(EE)") != std::string::npos ||
          line.find("already active") != std::string::npos)
        last += "\n  " + line;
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
