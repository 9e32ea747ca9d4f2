// Ending on a signal: a child process blocks the termination signals as
// `main` does, reads them on its loop, and carries the display-undo guard
// beside; the test sends it signals and reads back what ran.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/loop/MainLoop.h"
#include "platform/system/TerminationSignals.h"
#include "platform/x11/display/X11DisplayUndo.h"

namespace kiv {
namespace {

struct Child {
  pid_t pid = -1;
  int output = -1;
};

void put(int fd, char c) {
  if (::write(fd, &c, 1) != 1) _exit(9);
}

// The child: 'r' once ready, 'T' per termination handled, 'G' per guard
// restore, 'E' when its loop ended.
Child startChild() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fds[1]);
    return {pid, fds[0]};
  }
  ::close(fds[0]);
  const int out = fds[1];
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (!blockTerminationSignals()) _exit(2);
  MainLoop loop;
  auto guard = X11DisplayUndoSignals::install(loop, [out] { put(out, 'G'); });
  if (!guard) _exit(3);
  auto watched = TerminationSignals::watch(loop, [&loop, out](int) {
    put(out, 'T');
    loop.quit();
  });
  if (!std::holds_alternative<std::unique_ptr<TerminationSignals>>(watched)) _exit(4);
  put(out, 'r');
  loop.run();
  put(out, 'E');
  _exit(0);
}

bool waitReady(const Child& child) {
  pollfd p{child.output, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 10000) == 1 && ::read(child.output, &c, 1) == 1 && c == 'r';
}

// Waits for the child's end (killing it after 10 s) and reads what it said.
std::string finish(Child& child, int* status) {
  for (int i = 0; i < 100 && ::waitpid(child.pid, status, WNOHANG) == 0; ++i) ::usleep(100'000);
  if (::waitpid(child.pid, status, WNOHANG) == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, status, 0);
  }
  std::string said;
  char c;
  while (::read(child.output, &c, 1) == 1) said.push_back(c);
  ::close(child.output);
  return said;
}

TEST(TerminationSignals, BlockedSignalsEndTheLoopOnceAndTheGuardStaysOut) {
  for (const int first : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(terminationSignalName(first));
    Child child = startChild();
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(waitReady(child));
    ::kill(child.pid, first);
    ::kill(child.pid, first == SIGTERM ? SIGHUP : SIGTERM);
    int status = 0;
    EXPECT_EQ(finish(child, &status), "TE");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(TerminationSignals, TheGuardStillRestoresOnSignalsLeftUnblocked) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal handler later, at points of its own, and in a
  // forked child of this many-threaded binary it sometimes never does; the
  // handler's own work is what this checks (the AddressSanitizer build runs it).
  GTEST_SKIP() << "a signal handler's timing under ThreadSanitizer is its own";
#endif
  Child child = startChild();
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitReady(child));
  ::kill(child.pid, SIGQUIT);
  int status = 0;
  EXPECT_EQ(finish(child, &status), "G");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
}

TEST(TerminationSignals, BlockingIsSeenAndNamesAreTheSignals) {
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  EXPECT_TRUE(blockTerminationSignals());
  EXPECT_TRUE(terminationSignalsBlocked());
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_EQ(terminationSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(terminationSignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace kiv
