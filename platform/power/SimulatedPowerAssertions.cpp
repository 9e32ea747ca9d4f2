/*
 * Grants or refuses assertions in memory. The outcome is decided and recorded during the call to
 * create, and only the answer travels later, through post or the held-back list. The port's
 * functions capture the shared state, not the simulation.
 */
#include "platform/power/SimulatedPowerAssertions.h"

namespace kiv {

SimulatedPowerAssertions::SimulatedPowerAssertions(Post post)
    : state_(std::make_shared<State>()), post_(std::move(post)) {}

PowerAssertionPort SimulatedPowerAssertions::port() const {
  PowerAssertionPort port;
  port.create = [state = state_, post = post_](const std::string& type, const std::string& reason,
                                               PowerAssertionPort::Created done) {
    ++state->creations;
    std::optional<std::uint32_t> id;
    if (state->refuseNext > 0) {
      --state->refuseNext;
    } else {
      // Incremented before use, so the first identifier is 1 and a refusal uses none up.
      id = ++state->lastID;
      state->held[*id] = {type, reason};
    }
    auto answer = [done = std::move(done), id] { done(id); };
    if (state->holdAnswers) {
      state->unanswered.push_back(std::move(answer));
    } else {
      post(std::move(answer));
    }
  };
  port.release = [state = state_](std::uint32_t id) {
    ++state->releases;
    if (state->held.erase(id) == 0) state->strayReleases.push_back(id);
  };
  return port;
}

void SimulatedPowerAssertions::answerHeld() {
  // Taken out first, so answers held back during the loop wait for the next call.
  auto answers = std::move(state_->unanswered);
  state_->unanswered.clear();
  for (auto& answer : answers) post_(std::move(answer));
}

}  // namespace kiv
