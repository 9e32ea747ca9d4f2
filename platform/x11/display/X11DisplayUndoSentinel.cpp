#include "platform/x11/display/X11DisplayUndoSentinel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/keyboard/X11KeyboardRecord.h"

namespace kiv {

namespace {

constexpr char kArm = 'a';
constexpr char kGoodbye = 'g';

// The sentinel's whole life; never returns.
[[noreturn]] void watch(int fd, const std::filesystem::path& undoPath, pid_t program) {
  setsid();
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_IGN);
  // Nothing of the program's but the pair stays open here.
  if (fd != 3) {
    dup2(fd, 3);
    close(fd);
  }
  for (int other = 0; other < 1024; ++other)
    if (other != 3) close(other);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  bool armed = false;
  for (;;) {
    char byte = 0;
    const ssize_t n = read(3, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && byte == kArm) {
      armed = true;
      continue;
    }
    if (n == 1 && byte == kGoodbye) _exit(0);
    if (n == 1) continue;
    break;  // the program's end closed
  }
  if (!armed) _exit(0);
  // The keyboard: keycodes the program bound and keys whose repeat it turned
  // off, as its record on the root window of its display says (DISPLAY, which
  // the program used too).
  {
    auto opened = X11Connection::open(std::string());
    if (auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened))
      restoreKeyboardRecord(**connection,
                            [program](std::int64_t writer) { return writer == program; });
  }
  X11DisplayUndo undo(undoPath);
  if (undo.record().empty()) _exit(0);
  // Only the program's own changes: a record another instance wrote since
  // (this program had ended its part and handed over) is that one's to undo.
  if (undo.record().writer != program) _exit(0);
  // The record names "<display> <token>": connect to that display.
  const std::string& instance = undo.record().display;
  const std::string display = instance.substr(0, instance.find(' '));
  auto opened = X11Connection::open(display);
  if (auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened))
    _exit(undo.restore(**connection) ? 0 : 1);
  _exit(1);
}

}  // namespace

std::unique_ptr<X11DisplayUndoSentinel> X11DisplayUndoSentinel::start(
    std::filesystem::path undoPath) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  const pid_t program = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    close(fds[0]);
    watch(fds[1], undoPath, program);
  }
  close(fds[1]);
  return std::unique_ptr<X11DisplayUndoSentinel>(new X11DisplayUndoSentinel(fds[0], pid));
}

X11DisplayUndoSentinel::~X11DisplayUndoSentinel() {
  say(kGoodbye);
  close(fd_);
  // Reaped when it has gone (it ends at once on the goodbye); never waited for.
  waitpid(pid_, nullptr, WNOHANG);
}

void X11DisplayUndoSentinel::goodbye() {
  say(kGoodbye);
}

void X11DisplayUndoSentinel::arm() {
  say(kArm);
}

void X11DisplayUndoSentinel::say(char byte) {
  // MSG_NOSIGNAL: a sentinel that is gone must not end the program.
  while (send(fd_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace kiv
