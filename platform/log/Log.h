#pragma once

// The log facility's port: entries for the system journal and lines for
// standard output.
//
// A component receives a `LogPort` from its owner and keeps a copy; the port
// is filled either by the system backend (SystemLog.h: journald and a
// non-blocking standard output) or by the simulation (SimulatedLog.h), which
// records what was written for tests.
//
// Thread: the loop thread. Neither operation blocks the loop or throws.

#include <functional>
#include <string>
#include <string_view>

namespace kiv {

enum class LogLevel {
  debug,
  info,
  notice,  // the default level of an ordinary message
  error,
  fault,
};

// One journal entry. `subsystem` is a reverse-DNS name such as
// "dev.tarnwick.kiv"; `category` names the part of the program that writes.
struct LogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::notice;
  std::string message;
  // The same line also went to standard output (Logger::logAndPrint): a backend
  // that writes entries to a terminal where no journal runs leaves it out.
  bool printed = false;
};

struct LogPort {
  // Sends one entry to the system journal. Failures (no journal running) are
  // ignored: a log entry never fails the caller.
  std::function<void(const LogEntry&)> journal;
  // Writes `line` and a newline to standard output without blocking. When the
  // reader falls behind, whole lines are dropped; a line is never torn.
  std::function<void(std::string_view line)> printLine;
};

// A port that drops everything.
LogPort silentLog();

// Writes entries of one subsystem and category, the way a component logs.
class Logger {
 public:
  Logger(LogPort port, std::string subsystem, std::string category)
      : port_(std::move(port)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  // To the journal only.
  void log(LogLevel level, std::string_view message) const;
  // To the journal and, as the same line, to standard output.
  void logAndPrint(LogLevel level, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  LogPort port_;
  std::string subsystem_;
  std::string category_;
};

}  // namespace kiv
