#pragma once

// The simulation of the log port: it records every journal entry and every
// printed line, in order, for tests to inspect.
//
// Thread: the loop thread. The port's copies share the records with this
// object and may outlive it.

#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace kiv {

class SimulatedLog {
 public:
  SimulatedLog();

  LogPort port() const;

  const std::vector<LogEntry>& journalEntries() const { return records_->journal; }
  const std::vector<std::string>& printedLines() const { return records_->printed; }
  void clear();

 private:
  struct Records {
    std::vector<LogEntry> journal;
    std::vector<std::string> printed;
  };
  std::shared_ptr<Records> records_;
};

}  // namespace kiv
