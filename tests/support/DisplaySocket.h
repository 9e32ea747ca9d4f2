#pragma once

// The one rule by which a test's X server or relay owns a display number: its
// abstract socket "@/tmp/.X11-unix/X<n>" is bound. Xlib tries that socket
// first; an X server started with -displayfd (PrivateXvfb, PrivateXorg,
// scripts/test) binds it before anything else and passes over a number whose
// socket is bound, and one started with an explicit number fails on it. A
// lock file or a socket file alone stops none of them, so nobody looks for
// free files first: whoever binds the socket owns the number, and a client
// that connects to it reaches that owner and no other. Also how a test's
// server is started with -displayfd and how its number is read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

struct DisplaySocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

inline DisplaySocketAddress displaySocketAddress(int number) {
  DisplaySocketAddress a;
  a.address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  // Abstract: a leading NUL, then the path, without a terminator.
  std::memcpy(a.address.sun_path + 1, path.data(), path.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return a;
}

// Binds `fd` (an AF_UNIX stream socket) to display `number`'s socket: true when
// the number is now this process's.
inline bool bindDisplaySocket(int fd, int number) {
  const auto a = displaySocketAddress(number);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0;
}

// A connection to whoever owns display `number`, or -1.
inline int connectToDisplay(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto a = displaySocketAddress(number);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the X server `arguments` (its program first) with `-displayfd 3` among
// them, its fd 3 being `displayFd`; it dies with the thread that started it.
// `quiet`: its output goes to /dev/null. The child's process id, or -1.
inline pid_t startDisplayServer(std::vector<std::string> arguments, int displayFd, bool quiet) {
  // Built before fork: the child only makes system calls.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (quiet) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    dup2(displayFd, 3);  // dup2 clears close-on-exec on the copy
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The display number a server started with `-displayfd` writes to `fd` once it
// listens; none when it ended first or said nothing within `patience` (a busy
// machine may take seconds: the patience only guards against a hang).
inline std::optional<int> readDisplayNumber(int fd, std::chrono::seconds patience) {
  std::string digits;
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;  // the server ended
    if (c == '\n') return digits.empty() ? std::nullopt : std::optional(std::stoi(digits));
    if (c < '0' || c > '9' || digits.size() > 9) return std::nullopt;
    digits.push_back(c);
  }
  return std::nullopt;
}

}  // namespace kiv::test
