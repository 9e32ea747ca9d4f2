// Waiting for the network: the listener is down, and retries come after 1, 2,
// 4, 8, 16 and 30 s on the continuous clock; then no timer runs until the
// network, the addresses or the screens change or the user checks the
// connection, which starts the schedule again.

#include "session/CompanionModel.h"
#include "session/SessionSentences.h"

namespace kiv {

using sentences::kSignInToResume;

namespace {

// Takes the model from a lost network back to a listener. waitForNetwork shuts the listener down
// and schedules a timer; when it fires, runNetworkRecovery refreshes and then either starts the
// listener or schedules the next try. networkRecoveryID_ ties a timer to its schedule:
// cancelNetworkRecovery replaces it, so a callback with the old ID does nothing.
constexpr std::string_view kWaitingForNetwork =
    "Waiting for your network. Sharing will resume automatically; your devices stay paired.";
constexpr std::string_view kRetriesPaused =
    "Waiting for your network. Pivra will retry when the connection changes, or choose Check "
    "connection.";

}  // namespace

std::string CompanionModel::waitingStatus(std::string_view waiting) const {
  std::string status(waiting);
  // Say why when addresses exist but none is offered.
  if (pairingAddresses().empty() && !leftOutInterfaces_.empty()) {
    status += " The only addresses are on interfaces phones are not offered: " +
              describeLeftOut(leftOutInterfaces_) + ".";
  }
  return status;
}

void CompanionModel::waitForNetwork() {
  const auto self = shared_from_this();
  if (!sharingRequested_ || isSystemSleeping_) return;
  recordEvent(ConnectionEvent::waitingForNetwork);
  setIsPausedForSleep(false);
  // Must be set before scheduleNetworkRecovery, which returns at once unless the model is paused
  // for the network.
  setIsPausedForNetwork(true);
  shutDownListener(waitingStatus(kWaitingForNetwork));
  scheduleNetworkRecovery();
}

void CompanionModel::cancelNetworkRecovery() {
  networkRecoveryID_ = Uuid::random();
  networkRecoveryTask_.cancel();
  networkRecoveryTask_ = MainLoop::Handle();
  networkStableTask_.cancel();
  networkStableTask_ = MainLoop::Handle();
}

void CompanionModel::scheduleNetworkRecovery() {
  const auto self = shared_from_this();
  // The test for an active timer keeps repeated calls from running two timers and from using up a
  // delay each.
  if (!sharingRequested_ || !isPausedForNetwork_ || isSystemSleeping_ ||
      networkRecoveryTask_.active()) {
    return;
  }
  // The count is the index of the next delay. With six delays, counts 0 to 5 each start a timer;
  // at 6 the retries pause.
  if (networkRetryCount_ >= static_cast<int>(kNetworkRetryDelays.size())) {
    recordEvent(ConnectionEvent::retryPaused);
    setStatus(waitingStatus(kRetriesPaused));
    return;
  }
  const double delay = kNetworkRetryDelays[static_cast<std::size_t>(networkRetryCount_)];
  ++networkRetryCount_;
  recordEvent(ConnectionEvent::retryScheduled);
  // The weak pointer lets the model go away while a timer waits, up to 30 s.
  networkRecoveryTask_ =
      platform_.loop.after(delay, [weak = weak_from_this(), captured = networkRecoveryID_] {
        if (auto model = weak.lock()) model->runNetworkRecovery(captured);
      });
}

void CompanionModel::runNetworkRecovery(Uuid captured) {
  const auto self = shared_from_this();
  if (networkRecoveryID_ != captured || !sharingRequested_ || !isPausedForNetwork_ ||
      isSystemSleeping_) {
    return;
  }
  // Drops the timer that has just fired, so the scheduling below does not take it for an active
  // one.
  networkRecoveryTask_ = MainLoop::Handle();
  if (!isSessionOnConsole()) {
    stopSharing(std::string(kSignInToResume));
    return;
  }
  refresh(false);
  // Checked again because the refresh runs observers and onChange, which may cancel this recovery
  // or stop sharing.
  if (networkRecoveryID_ != captured || !sharingRequested_) return;
  if (!addresses_.empty() && !displays_.empty()) {
    startListener(true);
  } else {
    // What the refresh found may change why.
    if (networkRetryCount_ < static_cast<int>(kNetworkRetryDelays.size())) {
      // After the last delay this is skipped, as scheduleNetworkRecovery then sets the
      // kRetriesPaused text.
      setStatus(waitingStatus(kWaitingForNetwork));
    }
    scheduleNetworkRecovery();
  }
}

void CompanionModel::retryAfterNetworkChange() {
  const auto self = shared_from_this();
  if (!sharingRequested_ || !isPausedForNetwork_ || isSystemSleeping_) return;
  // Cancelling comes first: a timer still waiting would make the scheduling below return, and the
  // retry would come after the old, longer delay.
  cancelNetworkRecovery();
  networkRetryCount_ = 0;
  scheduleNetworkRecovery();
}

}  // namespace kiv
