/*
 * Turns three termination signals into one callback on the loop. They have to be blocked before
 * the watcher is of use, because a signalfd yields only signals that are not delivered in the
 * ordinary way. Blocking, checking and watching all build on the same signal list, so they cover
 * the same set.
 */
#include "platform/system/TerminationSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

bool blockTerminationSignals() {
  const sigset_t set = terminationSet();
  const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // pthread_sigmask returns its error instead of setting errno, so it is stored there for the
  // caller.
  if (error != 0) errno = error;
  return error == 0;
}

bool terminationSignalsBlocked() {
  sigset_t current;
  sigemptyset(&current);
  // With no new set the mask is only read, and SIG_BLOCK has no effect.
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
  for (const int signal : kTerminationSignals) {
    if (sigismember(&current, signal) != 1) return false;
  }
  return true;
}

std::string terminationSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::variant<std::unique_ptr<TerminationSignals>, std::string> TerminationSignals::watch(
    MainLoop& loop, std::function<void(int signal)> onSignal) {
  const sigset_t set = terminationSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::string("signalfd: ") + std::strerror(errno);
  std::unique_ptr<TerminationSignals> watcher(new TerminationSignals());
  watcher->fd_ = fd;
  watcher->onSignal_ = std::move(onSignal);
  // A plain pointer is enough, as the destructor cancels the watch before the object goes.
  TerminationSignals* self = watcher.get();
  watcher->watch_ = loop.watch(fd, EPOLLIN, [self](std::uint32_t) { self->readSignals(); });
  return watcher;
}

TerminationSignals::~TerminationSignals() {
  // Cancelled before the close, so the loop does not keep watching a descriptor number that the
  // system may hand out again.
  watch_.cancel();
  if (fd_ >= 0) ::close(fd_);
}

void TerminationSignals::readSignals() {
  signalfd_siginfo info;
  while (true) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) return;  // drained (EAGAIN) or interrupted
    if (signalled_) continue;
    signalled_ = true;
    // The owner may destroy this watcher inside the call: nothing is touched after it.
    if (auto handler = onSignal_) {
      handler(static_cast<int>(info.ssi_signo));
      return;
    }
  }
}

}  // namespace kiv
