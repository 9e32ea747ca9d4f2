// The virtual display, the readers of the Pivra-only mode, and keeping the
// other displays lit while the mode is off.

#include "session/CompanionModel.h"

namespace kiv {

namespace {

// Turns two settings, the virtual display and the mode built on it, into calls on the display
// objects, then refreshes the model. A step that fails switches its setting back off and returns,
// because the setting's observer runs the same method again and that nested run does the undoing.
// The mode depends on the virtual display, so it is ended before that display is disabled. While
// the mode is on, a delayed check takes in new displays and a repeating task keeps the darkening
// current.
constexpr double kDarknessWatchSeconds = 1;

}  // namespace

// Three answers: true while the mode is on, false when it is off but could be turned on, nullopt
// when it can't be offered. With a virtual display and two displays listed the answer is false;
// with one listed it is nullopt.
std::optional<bool> CompanionModel::pivraOnlyAvailability() const {
  if (pivraOnlyEnabled_) return true;
  if (!pivraDisplay_->displayID()) return std::nullopt;
  if (displays_.size() > 1) return false;
  return std::nullopt;
}

bool CompanionModel::hasAuthenticatedClient() const {
  return isSharing_ && channel_ && channel_->state().kind == KivConnectionState::Kind::connected &&
         channel_->clientInfo().has_value();
}

// Goes by the setting, not by a display ID, so it can be true before the virtual display has one.
// applyPivraOnly() handles that case with a message.
bool CompanionModel::canUsePivraOnly() const {
  if (pivraOnlyEnabled_) return true;
  return pivraDisplayEnabled_ && displays_.size() > 1;
}

void CompanionModel::handlePivraOnlyRequest(bool enabled) {
  const auto self = shared_from_this();
  // Tests only whether there is an answer: an availability of false passes, nullopt ends the
  // request without a status.
  if (!hasAuthenticatedClient() || isSystemSleeping_ || !pivraOnlyAvailability()) return;
  const double now = platform_.loop.uptime();
  // At most one change a second. After a request at 10.0, one at 10.4 changes nothing but still
  // gets the status below, so the phone learns the mode in force; one at 11.0 is applied.
  if (now - lastPivraOnlyRequestAt_ >= 1.0) {
    lastPivraOnlyRequestAt_ = now;
    releaseRemoteInput();
    if (enabled) lastPhoneInputAt_ = platform_.loop.uptime();
    setPivraOnlyEnabled(enabled);
  }
  sendStatus();
}

void CompanionModel::applyPivraDisplay(bool selectWhenReady) {
  const auto self = shared_from_this();
  if (pivraDisplayEnabled_) {
    if (!pivraDisplay_->enable(pivraDisplaySize_)) {
      setPivraDisplayMessage(
          "The X server couldn\u2019t create the Pivra Display: it needs RandR 1.5 and a "
          "screen that can be enlarged.");
      // Its observer stores the setting as off and takes the branch below.
      setPivraDisplayEnabled(false);
      return;
    }
    setPivraDisplayMessage(std::nullopt);
    selectsPivraDisplayWhenReady_ = selectWhenReady;
  } else {
    selectsPivraDisplayWhenReady_ = false;
    // The mode has to end while the virtual display still exists, so this comes before disable().
    if (pivraOnlyEnabled_) setPivraOnlyEnabled(false);
    pivraDisplay_->disable();
  }
  refresh(false);
}

void CompanionModel::pivraDisplayWasRemoved() {
  const auto self = shared_from_this();
  if (pivraOnlyEnabled_) setPivraOnlyEnabled(false);
  setPivraDisplayMessage(
      "The Pivra Display was removed outside Pivra Companion. Turn it on again to "
      "recreate it.");
  setPivraDisplayEnabled(false);
}

void CompanionModel::applyPivraOnly() {
  const auto self = shared_from_this();
  if (pivraOnlyEnabled_) {
    const auto virtualID = pivraDisplay_->displayID();
    if (!virtualID) {
      setPivraDisplayMessage(std::string(kTurnOnPivraDisplayFirst));
      // Its observer runs this again, which takes the branch below.
      setPivraOnlyEnabled(false);
      return;
    }
    if (!pivraOnly_->activate(*virtualID, controlPermission_)) {
      const auto message = mirroringRefusal();
      setPivraDisplayMessage(message);
      setPivraOnlyEnabled(false);
      return;
    }
    setPivraDisplayMessage(std::nullopt);
    recordEvent(ConnectionEvent::pivraOnlyOn);
    // A selection still pending from the last switch-off must not pull the view away from the
    // virtual display.
    displayToSelectWhenReady_.reset();
    if (selectedDisplayID_ != *virtualID) setSelectedDisplayID(*virtualID);
    updateDarknessWatch();
  } else {
    // The setting is already off here, so this lights the other displays and stops the watch
    // before the arrangement changes.
    updateDarknessWatch();
    // Read before deactivate(), so the answer doesn't depend on what deactivation leaves behind.
    const auto previousMain = pivraOnly_->previousMainDisplay();
    pivraOnly_->deactivate();
    if (!pivraOnly_->restoredAsSaved()) {
      logger_.log(LogLevel::notice, std::string(kDisplaysNotRestored));
      setPivraDisplayMessage(std::string(kDisplaysNotRestored));
    }
    recordEvent(ConnectionEvent::pivraOnlyOff);
    displayToSelectWhenReady_ = previousMain;
  }
  refresh(false);
}

std::string CompanionModel::mirroringRefusal() {
  // The server's reason, where the backend knows it, names the output and the
  // size and says how to add that size.
  auto reason =
      platform_.arrangement.lastRefusal ? platform_.arrangement.lastRefusal() : std::string();
  std::string message = std::string(kMirroringRefused) + (reason.empty() ? "" : " " + reason);
  logger_.log(LogLevel::notice, message);
  return message;
}

void CompanionModel::followPivraDisplaySize() {
  const auto self = shared_from_this();
  const auto virtualID = pivraDisplay_->displayID();
  if (!pivraOnlyEnabled_ || !virtualID) return;
  pivraOnly_->adoptNewDisplays(*virtualID);
  if (!pivraOnly_->mirrorsAll(*virtualID)) {
    const auto message = mirroringRefusal();
    setPivraOnlyEnabled(false);
    // Set after the mode is off: the off branch may store its own message about the restore, and
    // the refusal has to be the one that stays.
    setPivraDisplayMessage(message);
    return;
  }
  pivraOnly_->followVirtualDisplay(*virtualID);
  refresh(false);
}

void CompanionModel::schedulePivraOnlyCheck() {
  if (!pivraOnlyEnabled_ || isSystemSleeping_) return;
  // Each call restarts the delay, so a burst of display changes leads to one check, counted from
  // the last of them.
  pivraOnlyCheckTask_.cancel();
  pivraOnlyCheckTask_ = platform_.loop.after(kPivraOnlyCheckSeconds, [weak = weak_from_this()] {
    auto model = weak.lock();
    // The mode or the sleep state may have changed during the delay.
    if (!model || !model->pivraOnlyEnabled_ || model->isSystemSleeping_) return;
    const auto virtualID = model->pivraDisplay_->displayID();
    if (!virtualID) return;
    if (model->pivraOnly_->adoptNewDisplays(*virtualID)) {
      model->recordEvent(ConnectionEvent::pivraOnlyReapplied);
      model->refresh(false);
    }
    // The Pivra Display changed size: its windows are gathered into it again.
    if (model->pivraOnlyEnabled_) model->pivraOnly_->followVirtualDisplay(*virtualID);
  });
}

void CompanionModel::updateOtherDisplaysDarkness() {
  const auto self = shared_from_this();
  if (!(darkensOtherDisplays_ && pivraOnlyEnabled_ && pivraDisplay_->displayID())) {
    // An empty set darkens nothing. The event is recorded only when the call reports true, not on
    // each pass.
    if (darkener_->setDarkened({})) recordEvent(ConnectionEvent::otherDisplaysLit);
    return;
  }
  darkenFollowingLocalInput();
}

void CompanionModel::updateDarknessWatch() {
  const auto self = shared_from_this();
  // Applied at once, so a changed setting doesn't wait for the next tick.
  updateOtherDisplaysDarkness();
  if (darkensOtherDisplays_ && pivraOnlyEnabled_) {
    // A running watch is kept, so repeated calls neither restart its second nor add another timer.
    if (darknessWatchTask_.active()) return;
    darknessWatchTask_ = platform_.loop.every(kDarknessWatchSeconds, [weak = weak_from_this()] {
      if (auto model = weak.lock()) model->updateOtherDisplaysDarkness();
    });
  } else {
    darknessWatchTask_.cancel();
    darknessWatchTask_ = MainLoop::Handle();
  }
}

}  // namespace kiv
