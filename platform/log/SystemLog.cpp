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
  return LOG_NOTICE;
}

}  // namespace

struct SystemLog::State {
  State(MainLoop* loop, int fd, std::size_t limit, std::string journalSocket)
      : loop(loop), writer(fd, limit), journal(std::move(journalSocket)) {}

  void sendToJournal(const LogEntry& entry) {
    const std::string priority = std::to_string(priorityOf(entry.level));
    journal.send({{"MESSAGE", entry.message},
                  {"PRIORITY", priority},
                  {"SUBSYSTEM", entry.subsystem},
                  {"CATEGORY", entry.category}});
  }

  // Watches the descriptor exactly while lines wait.
  void followBacklog() {
    if (!loop) return;
    if (!writer.hasBacklog()) {
      watch.cancel();
      return;
    }
    if (watch.active() || !watchable) return;
    try {
      watch = loop->watch(writer.pollFd(), EPOLLOUT, [this](std::uint32_t) {
        writer.flush();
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
  JournalWriter journal;
  bool watchable = true;
  MainLoop::Handle watch;
};

SystemLog::SystemLog(MainLoop* loop, int stdoutFd, std::size_t backlogLimit,
                     std::string journalSocket)
    : state_(std::make_shared<State>(loop, stdoutFd, backlogLimit, std::move(journalSocket))) {}

SystemLog::~SystemLog() = default;

LogPort SystemLog::port() const {
  return LogPort{
      .journal = [state = state_](const LogEntry& entry) { state->sendToJournal(entry); },
      .printLine =
          [state = state_](std::string_view line) {
            state->writer.writeLine(line);
            state->followBacklog();
          },
  };
}

std::uint64_t SystemLog::droppedLines() const {
  return state_->writer.droppedLines();
}

}  // namespace kiv

namespace kiv {

std::uint64_t SystemLog::droppedJournalEntries() const {
  return state_->journal.droppedEntries();
}

}  // namespace kiv
