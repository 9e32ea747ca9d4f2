/*
 * Connects the log port to a journal writer and two line writers, one for standard output and one
 * for standard error. An entry goes to the journal first, and the outcome decides whether it also
 * becomes a line on standard error. After each line, WatchedWriter compares the backlog with its
 * loop watch and starts or cancels the watch to match.
 */
#include "platform/log/SystemLog.h"

#include <sys/epoll.h>
#include <syslog.h>

#include <exception>
#include <string>

#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

int priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  // Reached only by a value outside the enumerators; levelName falls back to the same level.
  return LOG_NOTICE;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "notice";
}

// One descriptor's writer; the loop watches the descriptor exactly while
// lines wait.
struct WatchedWriter {
  WatchedWriter(MainLoop* loop, int fd, std::size_t limit) : loop(loop), writer(fd, limit) {}

  void writeLine(std::string_view line) {
    writer.writeLine(line);
    followBacklog();
  }

  void followBacklog() {
    if (!loop) return;
    // A writer that has closed has also emptied its backlog, so its watch ends here too.
    if (!writer.hasBacklog()) {
      watch.cancel();
      return;
    }
    // Lines can arrive while a watch is already running, and registering the same descriptor again
    // would fail. Once watchable is false, no further attempt is made.
    if (watch.active() || !watchable) return;
    try {
      watch = loop->watch(writer.pollFd(), EPOLLOUT, [this](std::uint32_t) {
        writer.flush();
        // Cancelling from inside the callback is fine because the loop runs a copy of it. Without
        // the cancel, a writable descriptor would keep waking the loop with nothing to write.
        if (!writer.hasBacklog()) watch.cancel();
      });
    } catch (const std::exception&) {
      // A descriptor epoll cannot watch (a regular file) or one watched
      // elsewhere: the backlog is then written before later lines.
      watchable = false;
    }
  }

  MainLoop* loop;
  NonBlockingLineWriter writer;
  bool watchable = true;
  // Declared after writer so that it is destroyed first: the watch is removed while the writer's
  // descriptor is still open.
  MainLoop::Handle watch;
};

}  // namespace

struct SystemLog::State {
  State(MainLoop* loop, int fd, std::size_t limit, std::string journalSocket, int errorFd)
      : output(loop, fd, limit), errors(loop, errorFd, limit), journal(std::move(journalSocket)) {}

  void sendToJournal(const LogEntry& entry) {
    const std::string priority = std::to_string(priorityOf(entry.level));
    const auto outcome = journal.send({{"MESSAGE", entry.message},
                                       {"PRIORITY", priority},
                                       {"SUBSYSTEM", entry.subsystem},
                                       {"CATEGORY", entry.category}});
    // Only a missing journal leads to standard error; an entry with outcome dropped is just
    // counted.
    if (outcome == JournalWriter::Outcome::noJournal && !entry.printed) {
      errors.writeLine(standardErrorLine(entry));
    }
  }

  WatchedWriter output;
  WatchedWriter errors;
  JournalWriter journal;
};

SystemLog::SystemLog(MainLoop* loop, int stdoutFd, std::size_t backlogLimit,
                     std::string journalSocket, int stderrFd)
    : state_(std::make_shared<State>(loop, stdoutFd, backlogLimit, std::move(journalSocket),
                                     stderrFd)) {}

SystemLog::~SystemLog() = default;

LogPort SystemLog::port() const {
  // The closures hold the shared state, not `this`, which is what lets a port outlive this object.
  return LogPort{
      .journal = [state = state_](const LogEntry& entry) { state->sendToJournal(entry); },
      .printLine = [state = state_](std::string_view line) { state->output.writeLine(line); },
  };
}

std::uint64_t SystemLog::droppedLines() const {
  // Lines lost on standard error are not included.
  return state_->output.writer.droppedLines();
}

std::string SystemLog::standardErrorLine(const LogEntry& entry) {
  std::string line = "pivra-companion (" + entry.category + ", " + levelName(entry.level) + "): ";
  // Replaced one for one, so "a\r\nb" becomes "a", two spaces and "b".
  for (char c : entry.message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

}  // namespace kiv

namespace kiv {

std::uint64_t SystemLog::droppedJournalEntries() const {
  return state_->journal.droppedEntries();
}

}  // namespace kiv
