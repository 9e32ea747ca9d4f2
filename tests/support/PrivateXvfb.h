#pragma once

// An Xvfb of a test's or benchmark's own, for code that moves the pointer, types,
// or needs to stop or break the server, so it never disturbs the shared one.
//
// The server picks a free display number itself (-displayfd), so programs running
// side by side never share or race for one (tests/support/DisplaySocket.h); it never resets, dies
// with the thread that started it (PR_SET_PDEATHSIG), and is killed by its process id at the end.
// Free of GoogleTest, so benchmarks use it too. One thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/DisplaySocket.h"

namespace kiv::test {

class PrivateXvfb {
 public:
  // Starts `Xvfb -displayfd <screen> <extraArguments...>` so the server itself picks a
  // free display number and reports it; `started()` tells whether it came up (a busy machine
  // may take seconds; 60 s only guards against a hang).
  explicit PrivateXvfb(const std::string& screen = "640x480x24",
                       const std::vector<std::string>& extraArguments = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                          screen, "-nolisten",  "tcp", "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    pid_ = startDisplayServer(std::move(arguments), pipeFds[1], false);
    close(pipeFds[1]);
    if (pid_ > 0) {
      if (auto number = readDisplayNumber(pipeFds[0], std::chrono::seconds(60))) {
        number_ = *number;
        started_ = true;
      }
    }
    close(pipeFds[0]);
  }
  ~PrivateXvfb() {
    stop();
    if (holder_ >= 0) ::close(holder_);
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool started() const { return started_; }
  // Whether a stopped server's display number is still held (see `stop`).
  bool numberHeld() const { return holder_ >= 0; }
  std::string name() const {
    // Appended, not ":" + string: GCC 12's -Wrestrict misjudges that at -O2.
    std::string name(1, ':');
    name += std::to_string(number_);
    return name;
  }
  // Kills the server at once, as a crash would, and removes its socket file.
  // The display number stays taken until the object goes: a server started
  // with -displayfd takes the first number whose abstract socket it can bind,
  // so this process binds the lost server's one (and never listens on it).
  // No server another test starts meanwhile answers on the number, and a
  // client of the lost server finds nothing there.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      if (number_ >= 0) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number_);
        unlink(path.c_str());
        holder_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (holder_ >= 0 && !bindDisplaySocket(holder_, number_)) {
          ::close(holder_);  // another server took it first
          holder_ = -1;
        }
      }
    }
  }

 private:
  int holder_ = -1;  // holds a stopped server's display number
  int number_ = -1;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace kiv::test
