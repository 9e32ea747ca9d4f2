/*
 * Turns a component's messages into entries stamped with its subsystem and category, and hands
 * them to the port.
 */
#include "platform/log/Log.h"

namespace kiv {

LogPort silentLog() {
  return LogPort{
      .journal = [](const LogEntry&) {},
      .printLine = [](std::string_view) {},
  };
}

void Logger::log(LogLevel level, std::string_view message) const {
  // Calling an empty std::function would throw, so an unset operation is skipped.
  if (port_.journal) {
    port_.journal(LogEntry{subsystem_, category_, level, std::string(message)});
  }
}

void Logger::logAndPrint(LogLevel level, std::string_view message) const {
  if (port_.journal) {
    port_.journal(LogEntry{subsystem_, category_, level, std::string(message), true});
  }
  if (port_.printLine) port_.printLine(message);
}

}  // namespace kiv
