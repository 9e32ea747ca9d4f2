#include "platform/log/SystemLog.h"

#include <sys/epoll.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <array>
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

bool sendToJournal(const LogEntry& entry) {
  // Field values are passed as counted buffers, so a message is never read as
  // a format string and may hold any bytes.
  const std::string message = "MESSAGE=" + entry.message;
  const std::string priority = "PRIORITY=" + std::to_string(priorityOf(entry.level));
  const std::string subsystem = "SUBSYSTEM=" + entry.subsystem;
  const std::string category = "CATEGORY=" + entry.category;
  std::array<iovec, 4> fields{{
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>(priority.data()), priority.size()},
      {const_cast<char*>(subsystem.data()), subsystem.size()},
      {const_cast<char*>(category.data()), category.size()},
  }};
  return sd_journal_sendv(fields.data(), static_cast<int>(fields.size())) >= 0;
}

struct SystemLog::State {
  State(MainLoop* loop, int fd, std::size_t limit) : loop(loop), writer(fd, limit) {}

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
  bool watchable = true;
  MainLoop::Handle watch;
};

SystemLog::SystemLog(MainLoop* loop, int stdoutFd, std::size_t backlogLimit)
    : state_(std::make_shared<State>(loop, stdoutFd, backlogLimit)) {}

SystemLog::~SystemLog() = default;

LogPort SystemLog::port() const {
  return LogPort{
      .journal = [](const LogEntry& entry) { sendToJournal(entry); },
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
