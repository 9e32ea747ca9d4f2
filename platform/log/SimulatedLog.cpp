/*
 * Records what is logged in memory that the ports it hands out share.
 */
#include "platform/log/SimulatedLog.h"

namespace kiv {

SimulatedLog::SimulatedLog() : records_(std::make_shared<Records>()) {}

LogPort SimulatedLog::port() const {
  return LogPort{
      .journal = [records = records_](const LogEntry& entry) { records->journal.push_back(entry); },
      .printLine = [records =
                        records_](std::string_view line) { records->printed.emplace_back(line); },
  };
}

void SimulatedLog::clear() {
  // Emptied in place, not replaced, so ports handed out earlier keep recording here.
  records_->journal.clear();
  records_->printed.clear();
}

}  // namespace kiv
