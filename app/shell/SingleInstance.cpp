#include "app/shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kiv {

namespace {

constexpr char kRaise[] = "raise";
constexpr auto kHandoverPatience = std::chrono::seconds(3);

std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A folder that exists, is a real folder, belongs to this user and is closed
// to everyone else.
bool privateFolder(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address, socklen_t& length) {
  const std::string text = path.string();
  address = {};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

// Sends "raise" to the running one; false when nobody took it within the
// patience. While the first one is still binding its socket, or its queue is
// full, the send is tried again on a loop timer, and the loop runs until it is
// settled: nothing else is on the loop yet, and a launch that hands over ends
// right after.
bool sendRaise(MainLoop& loop, const sockaddr_un& address, socklen_t length, std::string& problem) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    problem = systemError("socket");
    return false;
  }
  enum class Outcome { pending, sent, refused };
  Outcome outcome = Outcome::pending;
  const auto deadline = std::chrono::steady_clock::now() + kHandoverPatience;
  MainLoop::Handle retry;
  std::function<void()> attempt = [&] {
    if (::sendto(fd.get(), kRaise, sizeof kRaise - 1, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length) >= 0) {
      outcome = Outcome::sent;
      return;
    }
    const bool transient = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN ||
                           errno == ENOBUFS || errno == EINTR;
    if (!transient || std::chrono::steady_clock::now() >= deadline) {
      problem = systemError("the running Pivra Companion does not answer");
      outcome = Outcome::refused;
      return;
    }
    retry = loop.after(0.05, attempt);
  };
  attempt();
  if (outcome == Outcome::pending) {
    const double patience = std::chrono::duration<double>(kHandoverPatience).count();
    loop.runUntil([&] { return outcome != Outcome::pending; }, patience + 1);
    retry.cancel();
  }
  if (outcome == Outcome::pending) {
    problem = "the running Pivra Companion does not answer";
    return false;
  }
  return outcome == Outcome::sent;
}

}  // namespace

std::filesystem::path SingleInstance::defaultDirectory(std::string& problem) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    if (privateFolder(runtime)) return runtime;
    problem = std::string("XDG_RUNTIME_DIR (") + runtime + ") is not this user's alone";
    return {};
  }
  const std::filesystem::path folder = "/tmp/pivra-companion-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = systemError(folder.c_str());
    return {};
  }
  if (!privateFolder(folder)) {
    problem = folder.string() + " is not this user's alone";
    return {};
  }
  return folder;
}

InstanceClaim SingleInstance::claim(MainLoop& loop, const std::filesystem::path& directory,
                                    std::function<void()> onRaise) {
  InstanceClaim result;
  if (directory.empty() || !privateFolder(directory)) {
    result.problem = "no private folder for the instance lock";
    return result;
  }
  const auto socketPath = directory / kSocketName;
  sockaddr_un address{};
  socklen_t length = 0;
  if (!socketAddress(socketPath, address, length)) {
    result.problem = "the instance socket's path is too long";
    return result;
  }
  UniqueFd lock(
      ::open((directory / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    result.problem = systemError("instance lock");
    return result;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      result.problem = systemError("instance lock");
      return result;
    }
    result.kind = sendRaise(loop, address, length, result.problem)
                      ? InstanceClaim::Kind::handedOver
                      : InstanceClaim::Kind::unreachable;
    return result;
  }

  // This process is the one: a socket left by an earlier run is replaced.
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->lock_ = std::move(lock);
  ::unlink(socketPath.c_str());
  instance->socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (!instance->socket_ ||
      ::setsockopt(instance->socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    result.problem = systemError("instance socket");
    return result;
  }
  // The folder is this user's alone, so the socket needs no mode of its own.
  if (::bind(instance->socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    result.problem = systemError("instance socket");
    return result;
  }
  instance->socketPath_ = socketPath;
  instance->onRaise_ = std::move(onRaise);
  SingleInstance* self = instance.get();
  instance->watch_ =
      loop.watch(instance->socket_.get(), EPOLLIN, [self](std::uint32_t) { self->receive(); });
  result.kind = InstanceClaim::Kind::primary;
  result.instance = std::move(instance);
  return result;
}

SingleInstance::~SingleInstance() {
  watch_.cancel();
  // The lock is still held here, so the file removed is this instance's own.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

void SingleInstance::receive() {
  for (int i = 0; i < 16; ++i) {  // a few per round; the rest wait for the next
    char data[16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return;  // drained
    bool fromThisUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        fromThisUser = credentials.uid == ::geteuid();
      }
    }
    const bool isRaise = !(message.msg_flags & MSG_TRUNC) &&
                         static_cast<std::size_t>(n) == sizeof kRaise - 1 &&
                         std::memcmp(data, kRaise, sizeof kRaise - 1) == 0;
    if (fromThisUser && isRaise) {
      // A copy: the handler may destroy this instance.
      if (auto run = onRaise_) {
        run();
        return;
      }
    }
  }
}

}  // namespace kiv
