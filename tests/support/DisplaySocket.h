#pragma once

// The one rule by which a test's X server or relay owns a display number: its
// abstract socket "@/tmp/.X11-unix/X<n>" is bound. Xlib tries that socket
// first; an X server started with -displayfd (PrivateXvfb, PrivateXorg,
// scripts/test) binds it before anything else and passes over a number whose
// socket is bound, and one started with an explicit number fails on it. A
// lock file or a socket file alone stops none of them, so nobody looks for
// free files first: whoever binds the socket owns the number, and a client
// that connects to it reaches that owner and no other.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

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

}  // namespace kiv::test
