#pragma once

// A Bonjour advertiser for tests: it records what was published, withdrawn and
// renamed, reports registration from the loop like a daemon would, and lets a
// test make the name collide or the advertisement fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bonjour/BonjourAdvertiser.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class SimulatedBonjour {
 public:
  struct Record {
    enum class Kind { published, withdrawn, renamed };
    Kind kind = Kind::published;
    BonjourService service;  // as it stands after the record (withdrawn: as it was)
    bool operator==(const Record&) const = default;
  };

  struct State {
    std::vector<Record> history;
    std::optional<BonjourService> current;
    std::function<void(BonjourEvent)> onEvent;
    // When false, publishing reports `unavailable`, as without a daemon.
    bool daemonRunning = true;
    std::uint64_t publication = 0;  // counts publishes and withdrawals
  };

  explicit SimulatedBonjour(MainLoop& loop);

  // The port; it shares this simulation's state and must not outlive the loop.
  BonjourAdvertiser port();

  const std::vector<Record>& history() const { return state_->history; }
  std::optional<BonjourService> current() const { return state_->current; }
  void setDaemonRunning(bool running) { state_->daemonRunning = running; }

  // Another host claims the current name: the service takes the next name
  // ("Name #2", "Name #3"...) and reports renamed, then registered.
  void collide();
  // The advertisement fails with `message`; nothing stays announced.
  void fail(const std::string& message);

 private:
  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv
