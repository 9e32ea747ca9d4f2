// Waking for a phone and the checks after a wake.
//
// While the computer sleeps with the listener up, a phone that may wake it is
// parked (its messages dropped) for at most 45 s on the continuous clock, which
// counts the sleep too. After a wake that paused sharing, checks 2, 5, 10, 18
// and 30 s later look for the session on the console, an address and the
// selected display; the first that passes resumes sharing (adopting the parked
// phone), the fifth that fails waits for the network.
//
// `wakeWaitID` guards the parked channel's state callback and the 45 s wait;
// `wakeRecoveryID` guards the checks.

#include <utility>

#include "protocol/KivMessage.h"
#include "session/CompanionModel.h"
#include "session/SessionSentences.h"

namespace kiv {

using sentences::kSharingResumed;
using sentences::kSignInToResume;

namespace {

constexpr std::string_view kWaking =
    "Your paired iPhone is waking this computer\u2019s screen\u2026";
constexpr std::string_view kWakingForPhone = "Waking your computer\u2019s screen\u2026";
constexpr std::string_view kWakeActivity =
    "A paired iPhone signed in to wake this computer\u2019s screen.";

}  // namespace

void CompanionModel::handleWakeRequest(const std::shared_ptr<SecureChannel>& offered) {
  const auto self = shared_from_this();
  const std::shared_ptr<SecureChannel> channel = offered;
  const auto& info = channel->clientInfo();
  if (!keepsAwake_ || !isSharing_ || !isPausedForSleep_ || !sharingRequested_ || channel_ ||
      waitingForWake_ || channel->state().kind != KivConnectionState::Kind::connected || !info ||
      info->wakesMac != true) {
    channel->close(KivConnectionState::disconnected());
    return;
  }
  waitingForWake_ = channel;
  wakeWaitID_ = Uuid::random();
  const Uuid captured = wakeWaitID_;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  channel->onMessage = nullptr;
  channel->onState = [weak, captured](const KivConnectionState& state) {
    auto model = weak.lock();
    if (!model || model->wakeWaitID_ != captured) return;
    if (state.kind == KivConnectionState::Kind::disconnected ||
        state.kind == KivConnectionState::Kind::failed) {
      model->clearWakeWait(false);
    }
  };
  recordEvent(ConnectionEvent::wakeRequested);
  setStatus(std::string(kWaking));
  if (wakeWaitID_ != captured) return;  // an observer ended the parking
  KivHostStatus status = makeHostStatus();
  status.message = std::string(kWakingForPhone);
  channel->send(KivMessage{KivMessage::Status{std::move(status)}});
  if (wakeWaitID_ != captured) return;  // the phone went away meanwhile
  if (platform_.declareUserActivity) platform_.declareUserActivity(std::string(kWakeActivity));
  wakeWaitTask_.cancel();
  wakeWaitTask_ = platform_.loop.after(kWakeWaitSeconds, [weak, captured] {
    auto model = weak.lock();
    if (model && model->wakeWaitID_ == captured) model->clearWakeWait(true);
  });
}

void CompanionModel::clearWakeWait(bool close) {
  const auto self = shared_from_this();
  wakeWaitID_ = Uuid::random();
  wakeWaitTask_.cancel();
  wakeWaitTask_ = MainLoop::Handle();
  if (auto parked = std::exchange(waitingForWake_, nullptr)) {
    parked->onState = nullptr;
    if (close) parked->close(KivConnectionState::disconnected());
  }
}

void CompanionModel::resumeAfterWake() {
  const auto self = shared_from_this();
  setIsPausedForSleep(false);
  const std::shared_ptr<SecureChannel> parked = waitingForWake_;
  if (parked && parked->state().kind == KivConnectionState::Kind::connected) {
    clearWakeWait(false);
    accept(parked);
    return;
  }
  clearWakeWait(true);
  setStatus(std::string(kSharingResumed));
}

void CompanionModel::runWakeRecovery(Uuid id, std::size_t check) {
  if (check >= kWakeRecoveryDelays.size()) return;
  wakeRecoveryTask_.cancel();
  wakeRecoveryTask_ =
      platform_.loop.after(kWakeRecoveryDelays[check], [weak = weak_from_this(), id, check] {
        if (auto model = weak.lock()) model->wakeRecoveryCheck(id, check);
      });
}

void CompanionModel::wakeRecoveryCheck(const Uuid& captured, std::size_t check) {
  const auto self = shared_from_this();
  const Uuid id = captured;
  if (wakeRecoveryID_ != id || !sharingRequested_ || !isPausedForSleep_ || isSystemSleeping_) {
    return;
  }
  if (!isSessionOnConsole()) {
    stopSharing(std::string(kSignInToResume));
    return;
  }
  refresh(false);
  if (wakeRecoveryID_ != id) return;
  // A listed display always has a size (`listedDisplays` keeps no empty one).
  if (sharingRequested_ && !addresses_.empty() && isDisplayListed(selectedDisplayID_)) {
    wakeRecoveryTask_ = MainLoop::Handle();
    if (isSharing_) {
      resumeAfterWake();
    } else {
      startListener(true);
    }
    return;
  }
  if (check + 1 >= kWakeRecoveryDelays.size()) {
    if (wakeRecoveryID_ == id) waitForNetwork();
    return;
  }
  runWakeRecovery(id, check + 1);
}

}  // namespace kiv
