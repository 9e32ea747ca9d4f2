/*
 * Picks a write method once, in the constructor, then sends all output through writeSome, which
 * both writeLine and flush call. writeLine flushes first and writes directly only when no older
 * line waits, so lines come out in call order. backlog_, frontOffset_ and backlogBytes_ change
 * together: backlogBytes_ counts only the bytes still unwritten, not the part of the front line
 * already out. Once closed_ is set it stays set, and the waiting lines are counted as dropped.
 */
#include "platform/log/NonBlockingLineWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kiv {
namespace {

// write(2) that turns a vanished reader into EPIPE without raising SIGPIPE:
// the signal is blocked for this thread during the call and a SIGPIPE it
// caused is consumed before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE that was pending before the call belongs to someone else, so it must not be consumed
  // below.
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  // The signal calls below can change errno, and writeSome decides from it whether the descriptor
  // is closed.
  const int savedErrno = errno;
  if (written < 0 && savedErrno == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = savedErrno;
  return written;
}

}  // namespace

NonBlockingLineWriter::NonBlockingLineWriter(int fd, std::size_t backlogLimit)
    : fd_(fd), backlogLimit_(backlogLimit) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    closed_ = true;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    method_ = Method::send;
  } else if (S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd))) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
    ownFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    method_ = ownFd_ >= 0 ? Method::privateOpen : Method::pollGuarded;
  } else {
    method_ = Method::plain;
  }
}

NonBlockingLineWriter::~NonBlockingLineWriter() {
  if (ownFd_ >= 0) ::close(ownFd_);
}

int NonBlockingLineWriter::pollFd() const {
  return ownFd_ >= 0 ? ownFd_ : fd_;
}

std::size_t NonBlockingLineWriter::writeSome(const char* data, std::size_t size) {
  if (closed_ || size == 0) return 0;
  ssize_t written = -1;
  switch (method_) {
    case Method::send:
      do {
        written = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (written < 0 && errno == EINTR);
      break;
    case Method::privateOpen:
      written = writeWithoutSigpipe(ownFd_, data, size);
      break;
    case Method::pollGuarded: {
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        // POLLERR or POLLHUP without room means the reader is gone; a plain zero result only means
        // no room yet.
        if (ready.revents & (POLLERR | POLLHUP)) closed_ = true;
        return 0;
      }
      // A pipe that reports room takes PIPE_BUF bytes without waiting.
      written = writeWithoutSigpipe(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
      break;
    }
    case Method::plain:
      written = writeWithoutSigpipe(fd_, data, size);
      break;
  }
  if (written >= 0) return static_cast<std::size_t>(written);
  // A full descriptor is temporary and keeps the backlog; other errors end the output for good.
  if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
  return 0;
}

void NonBlockingLineWriter::flush() {
  while (!backlog_.empty() && !closed_) {
    const std::string& front = backlog_.front();
    const std::size_t left = front.size() - frontOffset_;
    const std::size_t written = writeSome(front.data() + frontOffset_, left);
    // Subtracted before the partial check, so the count is right on both paths. With 10 bytes left
    // and 4 written, backlogBytes_ falls by 4, frontOffset_ grows by 4 and the loop tries the
    // other 6.
    backlogBytes_ -= written;
    if (written < left) {
      frontOffset_ += written;
      if (written == 0) break;
      continue;
    }
    backlog_.pop_front();
    frontOffset_ = 0;
  }
  if (closed_) {
    // A front line that was already partly written counts as dropped too.
    droppedLines_ += backlog_.size();
    backlog_.clear();
    frontOffset_ = 0;
    backlogBytes_ = 0;
  }
}

bool NonBlockingLineWriter::writeLine(std::string_view line) {
  flush();
  if (closed_) {
    ++droppedLines_;
    return false;
  }
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // With older lines still waiting, a direct write would overtake them or land in the middle of a
  // started line.
  if (backlog_.empty()) {
    std::size_t offset = 0;
    while (offset < text.size()) {
      const std::size_t written = writeSome(text.data() + offset, text.size() - offset);
      if (written == 0) break;
      offset += written;
    }
    if (offset == text.size()) return true;
    if (closed_) {
      ++droppedLines_;
      return false;
    }
    if (offset > 0) {
      // Started: the rest must follow, whatever the limit, or the line tears.
      backlogBytes_ += text.size() - offset;
      backlog_.push_back(std::move(text));
      frontOffset_ = offset;
      return true;
    }
  }
  // Reached only when no byte of this line is out, so it can be dropped whole. The newline counts:
  // with a limit of 100 and 90 bytes waiting, a 9-character line fits exactly and a 10-character
  // line is dropped.
  if (backlogBytes_ + text.size() > backlogLimit_) {
    ++droppedLines_;
    return false;
  }
  backlogBytes_ += text.size();
  backlog_.push_back(std::move(text));
  return true;
}

}  // namespace kiv
