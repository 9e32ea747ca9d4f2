// Sleep and wake, the user's session, the screen lock and screen changes.

#include <algorithm>

#include "session/CompanionModel.h"

namespace kiv {

void CompanionModel::handleSystemEvent(SystemEvent event) {
  switch (event) {
    case SystemEvent::willSleep:
      handleWillSleep();
      break;
    case SystemEvent::didWake:
      handleDidWake();
      break;
    case SystemEvent::sessionDidResignActive:
      handleSessionDidResignActive();
      break;
    case SystemEvent::sessionDidBecomeActive:
      handleSessionDidBecomeActive();
      break;
    case SystemEvent::screenUnlocked: {
      const auto self = shared_from_this();
      handleScreenLock(false);
      autoStartSharingIfNeeded();
      break;
    }
    case SystemEvent::screenLocked:
      handleScreenLock(true);
      break;
    case SystemEvent::screenParametersChanged:
      handleScreenParametersChanged();
      break;
    case SystemEvent::willPowerOff:
    case SystemEvent::willTerminate:
      // Sharing stops with "Sharing is off." once stopping lands.
      break;
  }
}

void CompanionModel::handleWillSleep() {
  const auto self = shared_from_this();
  // The computer sleeps once this handler is done with it.
  auto hold = platform_.systemEvents.holdSleep;
  std::function<void()> ready = hold ? hold() : nullptr;

  isSystemSleeping_ = true;
  recordEvent(ConnectionEvent::sleeping);
  updatePowerAssertions();
  if (sharingRequested_) {
    // Off the console, sharing is to stop instead, once stopping lands.
    if (isSessionOnConsole()) {
      cancelTask(Activity::wakeRecovery);
      setIsPausedForSleep(true);
      if (keepsAwake_ && isSharing_) {
        setStatus("This Mac is asleep. Your paired iPhone can wake it.");
      } else {
        setStatus(
            "Sharing paused while this Mac sleeps. It will resume after waking in this user "
            "session.");
      }
    }
  }
  if (ready) ready();
}

void CompanionModel::handleDidWake() {
  const auto self = shared_from_this();
  isSystemSleeping_ = false;
  recordEvent(ConnectionEvent::waking);
  updatePowerAssertions();
  applyPivraOnly();
  if (!sharingRequested_ || !isPausedForSleep_) return;
  cancelTask(Activity::wakeRecovery);
  setStatus(waitingForWake_ ? "Your paired iPhone woke this Mac. Starting the stream…"
                            : "Waking the display and local connection…");
}

void CompanionModel::handleSessionDidResignActive() {
  const auto self = shared_from_this();
  sessionIsActive_ = false;
  updatePowerAssertions();
}

void CompanionModel::handleSessionDidBecomeActive() {
  const auto self = shared_from_this();
  sessionIsActive_ = true;
  updatePowerAssertions();
  autoStartSharingIfNeeded();
}

void CompanionModel::autoStartSharingIfNeeded() {
  if (!startsSharingAutomatically_ || sharingStoppedByUser_ || sharingRequested_ ||
      isSystemSleeping_ || !isSessionOnConsole()) {
    return;
  }
  const auto self = shared_from_this();
  recordEvent(ConnectionEvent::autoStarted);
  startSharing();
}

void CompanionModel::handleScreenLock(bool locked) {
  const auto self = shared_from_this();
  refresh(false);
  const std::uint32_t main = platform_.displays.mainDisplay ? platform_.displays.mainDisplay() : 0;
  const auto isListed = [this](std::uint32_t id) {
    return std::any_of(displays_.begin(), displays_.end(),
                       [id](const MacDisplay& d) { return d.id == id; });
  };
  if (locked) {
    if (main == 0 || selectedDisplayID_ == main || !isListed(main)) return;
    if (!displayBeforeLock_) displayBeforeLock_ = selectedDisplayID_;
    recordEvent(ConnectionEvent::displayChanged);
    setSelectedDisplayID(main);
    if (channel_) sendStatus();
    return;
  }
  if (!displayBeforeLock_) return;
  const std::uint32_t remembered = *displayBeforeLock_;
  displayBeforeLock_.reset();
  if (selectedDisplayID_ != main || remembered == main || !isListed(remembered)) return;
  recordEvent(ConnectionEvent::displayChanged);
  setSelectedDisplayID(remembered);
  if (channel_) sendStatus();
}

void CompanionModel::handleScreenParametersChanged() {
  const auto self = shared_from_this();
  refresh(false);
  applyPivraOnly();
}

}  // namespace kiv
