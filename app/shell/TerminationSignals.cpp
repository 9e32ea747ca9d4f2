/*
 * Turns SIGTERM, SIGINT and SIGHUP into callbacks on the loop through a signalfd. The set has to
 * be blocked before the watch opens, because a signalfd alone does not stop a signal's default
 * action, which would end the process.
 */
#include "app/shell/TerminationSignals.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

sigset_t blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::variant<std::unique_ptr<TerminationSignalWatch>, std::string> TerminationSignalWatch::open(
    MainLoop& loop, const sigset_t& terminating, std::function<void(int)> onSignal) {
  const int fd = ::signalfd(-1, &terminating, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::string("signalfd: ") + std::strerror(errno);
  std::unique_ptr<TerminationSignalWatch> watch(new TerminationSignalWatch());
  watch->fd_.reset(fd);
  watch->onSignal_ = std::move(onSignal);
  // The callback holds a plain pointer: the object stays at its heap address, and the destructor
  // cancels the watch before that address goes away.
  TerminationSignalWatch* self = watch.get();
  watch->watch_ = loop.watch(fd, EPOLLIN, [self](std::uint32_t) { self->readSignals(); });
  return watch;
}

TerminationSignalWatch::~TerminationSignalWatch() {
  watch_.cancel();
}

void TerminationSignalWatch::readSignals() {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) return;  // drained (EAGAIN) or closed
    // A copy: the callback may destroy this watch.
    if (auto run = onSignal_) {
      run(static_cast<int>(info.ssi_signo));
      // The callback may have destroyed this object, so fd_ must not be read again.
      return;  // the rest, if any, waits for the next round
    }
  }
}

}  // namespace kiv
