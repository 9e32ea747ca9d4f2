/*
 * Plays the part of a multicast DNS daemon in memory. The port's functions and the test's calls
 * work on one shared State: each changes it and adds to the history at once, while events are
 * posted to the loop and arrive later. The publication number ties an event to the announcement it
 * arose from, so a publish or withdraw in between silences it.
 */
#include "platform/bonjour/SimulatedBonjour.h"

#include <cctype>

namespace kiv {
namespace {

// "Name" → "Name #2", "Name #2" → "Name #3", as Avahi picks alternatives.
std::string nextName(const std::string& name) {
  auto hash = name.rfind(" #");
  if (hash != std::string::npos && hash + 2 < name.size()) {
    bool digits = true;
    for (std::size_t i = hash + 2; i < name.size(); ++i) {
      digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
    }
    // At most eight digits are parsed, which keeps std::stoi and the increment within int. "A #9"
    // becomes "A #10", while "A #123456789" is treated as a plain name and gets " #2" appended.
    if (digits && name.size() - hash - 2 < 9) {
      return name.substr(0, hash) + " #" + std::to_string(std::stoi(name.substr(hash + 2)) + 1);
    }
  }
  return name + " #2";
}

}  // namespace

static void postEvent(MainLoop& loop, const std::shared_ptr<SimulatedBonjour::State>& state,
                      BonjourEvent event) {
  // Delivered only to the publication that was current when the event arose.
  loop.post([weak = std::weak_ptr<SimulatedBonjour::State>(state), publication = state->publication,
             event = std::move(event)] {
    auto current = weak.lock();
    if (!current || current->publication != publication || !current->onEvent) return;
    // Called through a copy, because the handler may publish or withdraw and so replace the stored
    // function while it runs.
    auto onEvent = current->onEvent;
    onEvent(event);
  });
}

SimulatedBonjour::SimulatedBonjour(MainLoop& loop)
    : loop_(loop), state_(std::make_shared<State>()) {}

BonjourAdvertiser SimulatedBonjour::port() {
  BonjourAdvertiser port;
  port.publish = [state = state_, loop = &loop_](const BonjourService& service,
                                                 std::function<void(BonjourEvent)> onEvent) {
    // Raised before anything is posted, so the new event carries the new number and those still
    // queued for the earlier service are dropped.
    ++state->publication;
    state->current = service;
    state->onEvent = std::move(onEvent);
    state->history.push_back({Record::Kind::published, service});
    if (state->daemonRunning) {
      postEvent(*loop, state, {BonjourEvent::Kind::registered, service.name, {}});
    } else {
      postEvent(*loop, state,
                {BonjourEvent::Kind::unavailable, {}, "The Avahi daemon is not running."});
    }
  };
  port.withdraw = [state = state_] {
    ++state->publication;
    // Without a current service, for instance after fail, no withdrawal is recorded.
    if (state->current) state->history.push_back({Record::Kind::withdrawn, *state->current});
    state->current.reset();
    state->onEvent = nullptr;
  };
  return port;
}

void SimulatedBonjour::collide() {
  if (!state_->current) return;
  state_->current->name = nextName(state_->current->name);
  state_->history.push_back({Record::Kind::renamed, *state_->current});
  // Both events carry the same publication number, so the second is still delivered unless the
  // handler of the first publishes or withdraws.
  postEvent(loop_, state_, {BonjourEvent::Kind::renamed, state_->current->name, {}});
  postEvent(loop_, state_, {BonjourEvent::Kind::registered, state_->current->name, {}});
}

void SimulatedBonjour::fail(const std::string& message) {
  if (!state_->current) return;
  // Posted before the reset because it reads the current name. The publication number stays as it
  // is, or the failure itself would be dropped.
  postEvent(loop_, state_, {BonjourEvent::Kind::failed, state_->current->name, message});
  state_->current.reset();
}

}  // namespace kiv
