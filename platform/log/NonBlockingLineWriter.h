#pragma once

// Writes whole lines to a file descriptor (standard output in the program)
// without ever blocking the caller.
//
// When the reader of a pipe, terminal or socket falls behind, the lines that
// do not fit wait in a bounded backlog; `flush` (called by the owner when the
// descriptor becomes writable, and before every new line) writes what the
// descriptor takes now. A line that does not fit into the backlog is dropped
// whole, so the reader sees complete lines only (a line already started is
// always finished first).
//
// How it avoids blocking depends on what the descriptor is:
//   socket            send with MSG_DONTWAIT (journald's stdout stream is one)
//   pipe, terminal    a private non-blocking open of the same pipe or terminal
//                     (/proc/self/fd/N), so no other process sharing the
//                     descriptor sees O_NONBLOCK; if that open fails, writes
//                     only after poll reports room, at most PIPE_BUF at a time
//   file, /dev/null   plain writes (they do not wait for a reader)
// A reader that has gone away (EPIPE) ends all output; SIGPIPE is never raised.
//
// Thread: one thread at a time (the loop thread in the program).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace kiv {

class NonBlockingLineWriter {
 public:
  static constexpr std::size_t defaultBacklogLimit = 64 * 1024;

  // `fd` is borrowed and must stay open for the writer's lifetime.
  explicit NonBlockingLineWriter(int fd, std::size_t backlogLimit = defaultBacklogLimit);
  ~NonBlockingLineWriter();
  NonBlockingLineWriter(const NonBlockingLineWriter&) = delete;
  NonBlockingLineWriter& operator=(const NonBlockingLineWriter&) = delete;

  // Writes `line` and a newline, or queues it. Returns false when the line was
  // dropped (backlog full, or the reader is gone).
  bool writeLine(std::string_view line);
  // Writes as much of the backlog as the descriptor takes now.
  void flush();

  bool hasBacklog() const { return !backlog_.empty(); }
  std::size_t backlogBytes() const { return backlogBytes_; }
  std::uint64_t droppedLines() const { return droppedLines_; }
  // True once the reader has gone away; nothing is written any more.
  bool closed() const { return closed_; }
  // The descriptor to watch for writability while `hasBacklog()`.
  int pollFd() const;

 private:
  enum class Method { send, privateOpen, pollGuarded, plain };
  // Bytes written (0 when the descriptor takes nothing now); sets closed_ on
  // a permanent failure.
  std::size_t writeSome(const char* data, std::size_t size);

  int fd_;
  int ownFd_ = -1;
  Method method_ = Method::plain;
  std::size_t backlogLimit_;
  std::deque<std::string> backlog_;
  std::size_t frontOffset_ = 0;  // bytes of the first backlog line already written
  std::size_t backlogBytes_ = 0;
  std::uint64_t droppedLines_ = 0;
  bool closed_ = false;
};

}  // namespace kiv
