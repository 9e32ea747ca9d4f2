#pragma once

// The system backend of the log port.
//
// Entries go to the systemd journal (JournalWriter: its native protocol on a
// non-blocking socket, dropped when the journal falls behind) with MESSAGE,
// PRIORITY, SUBSYSTEM and CATEGORY fields, so `journalctl SUBSYSTEM=dev.tarnwick.kiv`
// finds them. Lines go to standard output through a NonBlockingLineWriter;
// while lines wait in its backlog, the loop watches the descriptor and writes
// them as soon as the reader makes room.
//
// Thread: the loop thread. The port's copies keep the backend's state alive,
// so they may outlive this object; `loop` must outlive both.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/log/JournalWriter.h"
#include "platform/log/Log.h"
#include "platform/log/NonBlockingLineWriter.h"

namespace kiv {

class MainLoop;

class SystemLog {
 public:
  // `loop` may be null: the backlog is then written only before later lines.
  explicit SystemLog(MainLoop* loop, int stdoutFd = 1,
                     std::size_t backlogLimit = NonBlockingLineWriter::defaultBacklogLimit,
                     std::string journalSocket = std::string(JournalWriter::defaultSocketPath));
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  LogPort port() const;
  // Lines dropped so far because standard output fell behind.
  std::uint64_t droppedLines() const;
  // Journal entries dropped so far because the journal fell behind or is missing.
  std::uint64_t droppedJournalEntries() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv
