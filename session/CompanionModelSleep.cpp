// Sleep and wake, the user's session, the screen lock, screen changes,
// power-off and the program's end.

#include <utility>

#include "session/CompanionModel.h"
#include "session/SessionSentences.h"

namespace kiv {

using sentences::kPausedForSleep;
using sentences::kSignInToResume;

namespace {

// Routes system events to handlers that pause, resume or end sharing. Sleep sets isSystemSleeping_
// and isPausedForSleep_ but keeps sharingRequested_; waking uses these to decide whether recovery
// should run. Losing the user session or powering off ends the request instead. Unlocking the
// screen or regaining the session may start sharing by itself, and a lock moves the stream to the
// main display until the unlock.
constexpr std::string_view kAsleep =
    "This computer is asleep. Sharing resumes once it wakes; your paired iPhone can\u2019t "
    "wake it.";
constexpr std::string_view kWentToSleep = "Your computer went to sleep.";
constexpr std::string_view kSessionInactive =
    "Sharing stopped because this user session became inactive. Sign in and choose Start "
    "sharing to resume.";

}  // namespace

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
    // The display chosen before the lock is restored first, so an automatic start begins with the
    // right one selected.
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
      stopSharingForShutdown();
      break;
  }
}

void CompanionModel::handleWillSleep() {
  const auto self = shared_from_this();
  // The computer sleeps once `ready` has run (or every copy of it is gone):
  // at the end of this handler, or once a phone told of the sleep is closed.
  auto hold = platform_.systemEvents.holdSleep;
  std::function<void()> ready = hold ? hold() : nullptr;
  // Emptying `ready` before calling it makes the release run at most once, whichever return path
  // gets here. Each early return goes through this, or the computer would be held awake by a
  // finished handler.
  const auto letSleep = [&ready] {
    if (auto release = std::exchange(ready, nullptr)) release();
  };

  // Set before anything else: startListener() refuses while it is true, and the listener's failure
  // handlers choose their sleeping branch by it.
  isSystemSleeping_ = true;
  recordEvent(ConnectionEvent::sleeping);
  cancelNetworkRecovery();
  updatePowerAssertions();
  if (!sharingRequested_) return letSleep();
  releaseRemoteInput();
  if (!checkPermissions()) return letSleep();
  if (!isSessionOnConsole()) {
    stopSharing(std::string(kSignInToResume));
    return letSleep();
  }
  cancelTask(Activity::wakeRecovery);
  setIsPausedForSleep(true);
  if (keepsAwake_ && isSharing_) {
    // The listener stays up so that a phone can come and wake the computer.
    KivHostStatus finalStatus = makeHostStatus();
    finalStatus.streaming = false;
    finalStatus.controlEnabled = false;
    finalStatus.message = std::string(kWentToSleep);
    finalStatus.asleep = true;
    // The release passes to the disconnect, which leaves `ready` empty, so the letSleep() at the
    // end does nothing. Without a phone, that last call lets the computer sleep.
    if (channel_) disconnectClient(std::move(finalStatus), std::exchange(ready, nullptr));
    setStatus(std::string(kAsleep));
  } else {
    shutDownListener(std::string(kPausedForSleep));
  }
  letSleep();
}

void CompanionModel::handleDidWake() {
  const auto self = shared_from_this();
  // Cleared first, as no listener can start while it is set.
  isSystemSleeping_ = false;
  recordEvent(ConnectionEvent::waking);
  updatePowerAssertions();
  schedulePivraOnlyCheck();
  // Recovery is only for a request that sleep paused. Sharing that was off, or was stopped during
  // the sleep, stays off.
  if (!sharingRequested_ || !isPausedForSleep_) return;
  cancelTask(Activity::wakeRecovery);
  setStatus(waitingForWake_
                ? "This computer woke with your paired iPhone waiting. Starting the stream…"
                : "Waking the display and local connection…");
  // A status observer may have ended the pause or started another recovery.
  if (!sharingRequested_ || !isPausedForSleep_ || isSystemSleeping_) return;
  runWakeRecovery(wakeRecoveryID_);
}

// Not marked as a stop by the user, so regaining the session may start sharing automatically.
void CompanionModel::handleSessionDidResignActive() {
  const auto self = shared_from_this();
  sessionIsActive_ = false;
  stopSharing(std::string(kSessionInactive));
}

void CompanionModel::handleSessionDidBecomeActive() {
  const auto self = shared_from_this();
  sessionIsActive_ = true;
  updatePowerAssertions();
  autoStartSharingIfNeeded();
}

// Does nothing if sharing is already requested, so repeated unlocks or session events do not
// restart a running listener.
void CompanionModel::autoStartSharingIfNeeded() {
  if (!startsSharingAutomatically_ || sharingStoppedByUser_ || sharingRequested_ ||
      isSystemSleeping_ || !isSessionOnConsole()) {
    return;
  }
  const auto self = shared_from_this();
  recordEvent(ConnectionEvent::autoStarted);
  startSharing();
}

// Say display 1 is main and 2 is selected. Locking remembers 2 and selects 1; unlocking selects 2
// again if it is still listed. If another display was picked while locked, the selection is no
// longer 1 and that choice stands. A main display of 0 counts as none.
void CompanionModel::handleScreenLock(bool locked) {
  const auto self = shared_from_this();
  refresh(false);
  const std::uint32_t main = platform_.displays.mainDisplay ? platform_.displays.mainDisplay() : 0;
  if (locked) {
    if (main == 0 || selectedDisplayID_ == main || !isDisplayListed(main)) return;
    // A second lock report without an unlock between keeps the first remembered display.
    if (!displayBeforeLock_) displayBeforeLock_ = selectedDisplayID_;
    recordEvent(ConnectionEvent::displayChanged);
    setSelectedDisplayID(main);
    if (channel_) sendStatus();
    return;
  }
  if (!displayBeforeLock_) return;
  const std::uint32_t remembered = *displayBeforeLock_;
  displayBeforeLock_.reset();
  if (selectedDisplayID_ != main || remembered == main || !isDisplayListed(remembered)) return;
  recordEvent(ConnectionEvent::displayChanged);
  setSelectedDisplayID(remembered);
  if (channel_) sendStatus();
}

void CompanionModel::handleScreenParametersChanged() {
  const auto self = shared_from_this();
  // Noted before the refresh and restart, because captureDidFail() compares its own time with this
  // to tell a failure caused by a display change from others.
  lastScreenChangeAt_ = platform_.loop.uptime();
  refresh(false);
  restartCaptureAfterDisplayChange();
  readCursorBounds();
  schedulePivraOnlyCheck();
  if (isPausedForNetwork_) retryAfterNetworkChange();
}

// Leaves sharingStoppedByUser_ as it was, since a shutdown is not the user's decision to keep
// sharing off.
void CompanionModel::stopSharingForShutdown() {
  stopSharing(std::string(kSharingOff));
}

}  // namespace kiv
