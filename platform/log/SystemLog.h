#pragma once

// The system backend of the log port.
//
// Entries go to the systemd journal (JournalWriter: its native protocol on a
// non-blocking socket, dropped when the journal falls behind) with MESSAGE,
// PRIORITY, SUBSYSTEM and CATEGORY fields, so `journalctl SUBSYSTEM=dev.tarnwick.kiv`
// finds them. Where no journal runs (its socket is missing or nobody reads
// it), each entry goes to standard error instead, as one line
// "pivra-companion (<category>, <level>): <message>" with line breaks made
// spaces, so a user who started the program from a terminal sees it (an entry
// already printed to standard output is not repeated). An entry dropped
// because the journal fell behind is not written elsewhere.
// Lines go to standard output through a NonBlockingLineWriter, and those for
// standard error through another; while lines wait in a backlog, the loop
// watches its descriptor and writes them as soon as the reader makes room.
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
  // `loop` may be null: a backlog is then written only before later lines.
  // `backlogLimit` bounds each of the two writers' backlogs.
  explicit SystemLog(MainLoop* loop, int stdoutFd = 1,
                     std::size_t backlogLimit = NonBlockingLineWriter::defaultBacklogLimit,
                     std::string journalSocket = std::string(JournalWriter::defaultSocketPath),
                     int stderrFd = 2);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  LogPort port() const;
  // Lines dropped so far because standard output fell behind.
  std::uint64_t droppedLines() const;
  // Journal entries dropped so far because the journal fell behind or is missing
  // (those written to standard error instead count too).
  std::uint64_t droppedJournalEntries() const;
  // The line an entry becomes on standard error where no journal runs.
  static std::string standardErrorLine(const LogEntry& entry);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv
