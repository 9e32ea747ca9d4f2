// What the program may do on this desktop, read without a prompt: capture
// (Screen Recording) and input injection (Accessibility); the screen lock and
// the console test; the user's remote-input switch; and the help pages.

#include "session/CompanionModel.h"

namespace kiv {

namespace {

constexpr std::string_view kPermissionChanged =
    "Sharing stopped because a permission changed. Review permissions and choose Start "
    "sharing when ready.";

}  // namespace

bool CompanionModel::checkPermissions() {
  const auto self = shared_from_this();
  const bool hadScreen = screenPermission_;
  const bool hadControl = controlPermission_;
  setScreenPermission(platform_.permissions.screenRecording &&
                      platform_.permissions.screenRecording());
  setControlPermission(platform_.permissions.accessibility &&
                       platform_.permissions.accessibility());
  if (sharingRequested_ &&
      ((hadScreen && !screenPermission_) || (hadControl && !controlPermission_))) {
    stopSharing(std::string(kPermissionChanged));
    return false;
  }
  return true;
}

void CompanionModel::requestScreenRecording() {
  const auto self = shared_from_this();
  if (!screenPermission_) {
    if (auto request = platform_.permissions.requestScreenRecording) request();
    refresh(true);
    if (screenPermission_) return;
  }
  openPrivacySettings("Privacy_ScreenCapture");
}

void CompanionModel::openPrivacySettings(std::string_view anchor) {
  if (auto open = platform_.permissions.openHelp) open(anchor);
}

bool CompanionModel::isScreenLocked() const {
  if (platform_.session.screenLocked && platform_.session.screenLocked()) return true;
  auto locked = platform_.systemEvents.screenLocked;
  return locked && locked();
}

// The user's session is active and, as far as the system can tell, the active
// one on its seat (logind's answer, and the session port where one is given).
bool CompanionModel::isSessionOnConsole() const {
  if (!sessionIsActive_) return false;
  if (platform_.session.onConsole && !platform_.session.onConsole()) return false;
  auto onConsole = platform_.systemEvents.sessionOnConsole;
  return !onConsole || onConsole().value_or(true);
}

void CompanionModel::setRemoteInputEnabled(bool on) {
  const auto self = shared_from_this();
  inputRequested_ = on;
  if (!checkPermissions()) return;
  setControlEnabled(on && controlPermission_ && isSharing_ && isStreaming_ &&
                    !isViewportUpdating_ && channel_);
  if (!controlEnabled_) {
    // Nothing the phone holds outlives the switch: keys, the button, dictation.
    releaseRemoteInput();
    stopDictation("Remote input was turned off.");
  }
  if (controlEnabled_) {
    setStatus("Your paired iPhone can now control this computer.");
  } else if (channel_) {
    setStatus("Connected for viewing. Remote input is off.");
  } else {
    setStatus("No iPhone connected.");
  }
  sendStatusIfChanged();
}

}  // namespace kiv
