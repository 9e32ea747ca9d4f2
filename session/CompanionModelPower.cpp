// Power assertions and the login item.

#include "session/CompanionModel.h"

namespace kiv {

// Works out two power holds from the model's state and registers or removes the autostart entry.
// The system hold needs a sharing request, a system that is not sleeping and an active session;
// the display hold needs running sharing with a named client, and both need keepsAwake_. The
// setters of these fields call it again, so a hold follows the state and is never set directly.
void CompanionModel::updatePowerAssertions() {
  const bool keepSystem =
      keepsAwake_ && sharingRequested_ && !isSystemSleeping_ && sessionIsActive_;
  const bool keepDisplay = keepsAwake_ && isSharing_ && clientName_.has_value();
  systemAwake_->setHeld(keepSystem);
  displayAwake_->setHeld(keepDisplay);
}

void CompanionModel::changeOpensAtLogin(bool on) {
  auto self = shared_from_this();
  std::optional<std::string> failure;
  if (auto change = platform_.loginItem.setRegistered) {
    failure = change(on);
  } else {
    failure = "this desktop has no login items";
  }
  if (failure) {
    setLoginItemMessage((on ? "Couldn’t add Pivra Companion to the autostart folder: "
                            : "Couldn’t remove Pivra Companion from the autostart folder: ") +
                        *failure);
  } else {
    setLoginItemMessage(std::nullopt);
  }
  // Read back after a failure too, so opensAtLogin_ shows what the platform reports and not what
  // was asked for.
  refreshLoginItemStatus();
}

void CompanionModel::refreshLoginItemStatus() {
  auto self = shared_from_this();
  auto read = platform_.loginItem.isRegistered;
  // Without a reader the item counts as not registered.
  setOpensAtLogin(read && read());
  // An autostart entry never waits for approval.
  setLoginItemNeedsApproval(false);
}

}  // namespace kiv
