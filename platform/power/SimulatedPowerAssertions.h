#pragma once

// An in-memory power-assertion system for tests: it records every creation and
// release, holds what it granted, and can be told to refuse creations. Its
// answers come as posted work, as the system's would; they can be held back
// and given later.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/power/PowerAssertionPort.h"

namespace kiv {

class SimulatedPowerAssertions {
 public:
  using Post = std::function<void(std::function<void()>)>;
  struct Assertion {
    std::string type;
    std::string reason;
    bool operator==(const Assertion&) const = default;
  };
  struct State {
    std::map<std::uint32_t, Assertion> held;
    int creations = 0;  // every call of `create`, refused ones included
    int releases = 0;   // every call of `release`
    // Released identifiers that were not held (a double release).
    std::vector<std::uint32_t> strayReleases;
    // While positive, each creation is refused and counts this down.
    int refuseNext = 0;
    std::uint32_t lastID = 0;
    // While set, answers wait in `unanswered` until `answerHeld`.
    bool holdAnswers = false;
    std::vector<std::function<void()>> unanswered;
  };

  // `post` hands an answer to the loop.
  explicit SimulatedPowerAssertions(Post post);

  // The port; it shares this simulation's state and may outlive it.
  PowerAssertionPort port() const;
  State& state() { return *state_; }
  // Posts the answers held back so far.
  void answerHeld();

 private:
  std::shared_ptr<State> state_;
  Post post_;
};

}  // namespace kiv
