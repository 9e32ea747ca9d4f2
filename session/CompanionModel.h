#pragma once

// The companion session: the one object that owns every long-lived component,
// holds all session state, and is the only place where the wire protocol, the
// transport, capture and remote input meet. The window and the tray menu read
// its observable properties and call its operations.
//
// Life: `make` builds it, installs every weak callback and subscription, reads
// the addresses and displays, re-creates the virtual display when it is
// switched on, brings the darkening up to date and runs the automatic start.
// It then lives as long as its owner keeps the pointer. Dropping the last
// pointer tears it down: the path monitor stops, every task is cancelled,
// every system-event subscription ends; a late event or timer finds nothing.
//
// Properties: 31 observable values, each with a getter and a setter. A setter
// stores the value and runs the property's observer (persisting a setting,
// re-evaluating power, re-creating the virtual display...); only when the value
// changed does it then call `onChange` with the property. `onChange` is for
// views: its handler must not write the model, but it may drop its owner's
// pointer (the model keeps itself alive until the running operation returns).
//
// Timers: every delay is a loop timer on the continuous clock that holds the
// model weakly. The restartable activities (`Activity`) also capture their
// generation UUID when they start and act only while it is unchanged;
// `cancelTask` renews the UUID before cancelling, so a step already under way
// does nothing.
//
// Thread: the loop thread, for everything. Lifetime: the platform's loop,
// settings store and ports must outlive the model. Nothing points back at it
// except weak pointers.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CursorStream.h"
#include "capture/OtherDisplaysDarkener.h"
#include "capture/PivraDisplay.h"
#include "capture/PivraOnlyArrangement.h"
#include "capture/PowerAssertion.h"
#include "capture/ScreenCapture.h"
#include "capture/WindowArranger.h"
#include "input/AppCatalog.h"
#include "input/AppShortcutRequestBudget.h"
#include "input/HeldKeyboardController.h"
#include "input/HeldPointerController.h"
#include "input/InputController.h"
#include "input/LiveDictationController.h"
#include "input/TextForwardingLedger.h"
#include "platform/log/Log.h"
#include "platform/loop/MainLoop.h"
#include "protocol/KivDictationRecords.h"
#include "protocol/KivHostStatusRecords.h"
#include "protocol/KivInputRecords.h"
#include "protocol/KivMessage.h"
#include "protocol/KivPairingLink.h"
#include "protocol/KivRequestRecords.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"
#include "session/ConnectionEvent.h"
#include "session/KeyForwardingLedger.h"
#include "session/PairingPresentation.h"
#include "session/Platform.h"
#include "transport/KivReliability.h"
#include "transport/KivSecureServer.h"
#include "transport/KivStreamMetrics.h"
#include "transport/LocalAddress.h"
#include "transport/PairingSecretStore.h"
#include "transport/SecureChannel.h"

namespace kiv {

// The QR code the window shows: the bitmap and the size it is drawn at.
struct PairingQRImage {
  QrBitmap bitmap;
  int displayWidth = 280;
  int displayHeight = 280;
};

class CompanionModel final : public std::enable_shared_from_this<CompanionModel> {
  struct Key {};

 public:
  // The observable properties, in declaration order.
  enum class Property {
    isSharing,
    sharingRequested,
    isPausedForNetwork,
    isPausedForSleep,
    isStreaming,
    isCaptureStarting,
    controlEnabled,
    screenPermission,
    controlPermission,
    clientName,
    clientViaTailscale,
    clientAppVersion,
    clientAppBuild,
    status,
    port,
    addresses,
    displays,
    selectedAddressID,
    pairingRoute,
    keepsAwake,
    startsSharingAutomatically,
    opensAtLogin,
    loginItemNeedsApproval,
    loginItemMessage,
    pivraDisplayEnabled,
    pivraDisplaySize,
    pivraDisplayMessage,
    pivraOnlyEnabled,
    darkensOtherDisplays,
    selectedDisplayID,
    diagnosticEvents,
  };
  static constexpr std::size_t kPropertyCount = 31;

  // The restartable activities whose task `cancelTask` ends.
  enum class Activity { wakeRecovery, appActivation, viewportUpdate };

  // Settings keys.
  static constexpr std::string_view kKeepAwakeKey = "keepMacAwakeWhileSharing";
  static constexpr std::string_view kStartAutomaticallyKey = "sharing.startAutomatically";
  static constexpr std::string_view kPivraDisplayEnabledKey = "pivraDisplay.enabled";
  static constexpr std::string_view kPivraDisplaySizeKey = "pivraDisplay.size";
  static constexpr std::string_view kDarkensOtherDisplaysKey = "pivraOnly.darkensOtherDisplays";
  static constexpr std::string_view kForceJPEGKey = "KivForceJPEG";

  static constexpr std::string_view kDefaultHostName = "This computer";
  static constexpr std::string_view kSharingOff = "Sharing is off.";
  static constexpr double kAddressRefreshSeconds = 10;
  static constexpr double kDefaultDoubleClickInterval = 0.4;
  static constexpr std::size_t kLedgerCapacity = 4096;
  static constexpr std::size_t kMaxDisplays = 16;

  // Builds the model in its launch order (see the file comment).
  static std::shared_ptr<CompanionModel> make(Platform platform);
  CompanionModel(Key, Platform platform);
  ~CompanionModel();
  CompanionModel(const CompanionModel&) = delete;
  CompanionModel& operator=(const CompanionModel&) = delete;

  // A property changed (after its store and observer). Set by the owner after
  // `make`; changes made during `make` are not reported.
  std::function<void(Property)> onChange;

  // ---- Observable properties (CompanionModelProperties.cpp) ----
  bool isSharing() const { return isSharing_; }
  bool sharingRequested() const { return sharingRequested_; }
  bool isPausedForNetwork() const { return isPausedForNetwork_; }
  bool isPausedForSleep() const { return isPausedForSleep_; }
  bool isStreaming() const { return isStreaming_; }
  bool isCaptureStarting() const { return isCaptureStarting_; }
  bool controlEnabled() const { return controlEnabled_; }
  bool screenPermission() const { return screenPermission_; }
  bool controlPermission() const { return controlPermission_; }
  const std::optional<std::string>& clientName() const { return clientName_; }
  bool clientViaTailscale() const { return clientViaTailscale_; }
  const std::optional<std::string>& clientAppVersion() const { return clientAppVersion_; }
  const std::optional<std::string>& clientAppBuild() const { return clientAppBuild_; }
  const std::string& status() const { return status_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::vector<LocalAddress>& addresses() const { return addresses_; }
  // Interfaces with an address a phone could use that the listing leaves out
  // (container links, tunnels, interfaces without a network device), as of the
  // last refresh; changes are reported as `Property::addresses`.
  const std::vector<LeftOutInterface>& leftOutInterfaces() const { return leftOutInterfaces_; }
  const std::vector<ListedDisplay>& displays() const { return displays_; }
  const std::string& selectedAddressID() const { return selectedAddressID_; }
  PairingRoute pairingRoute() const { return pairingRoute_; }
  bool keepsAwake() const { return keepsAwake_; }
  bool startsSharingAutomatically() const { return startsSharingAutomatically_; }
  bool opensAtLogin() const { return opensAtLogin_; }
  bool loginItemNeedsApproval() const { return loginItemNeedsApproval_; }
  const std::optional<std::string>& loginItemMessage() const { return loginItemMessage_; }
  bool pivraDisplayEnabled() const { return pivraDisplayEnabled_; }
  PivraDisplaySize pivraDisplaySize() const { return pivraDisplaySize_; }
  const std::optional<std::string>& pivraDisplayMessage() const { return pivraDisplayMessage_; }
  bool pivraOnlyEnabled() const { return pivraOnlyEnabled_; }
  bool darkensOtherDisplays() const { return darkensOtherDisplays_; }
  std::uint32_t selectedDisplayID() const { return selectedDisplayID_; }
  const std::deque<DiagnosticEvent>& diagnosticEvents() const { return eventLog_.entries(); }

  void setIsSharing(bool value);
  void setSharingRequested(bool value);
  void setIsPausedForNetwork(bool value);
  void setIsPausedForSleep(bool value);
  void setIsStreaming(bool value);
  void setIsCaptureStarting(bool value);
  void setControlEnabled(bool value);
  void setScreenPermission(bool value);
  void setControlPermission(bool value);
  void setClientName(std::optional<std::string> value);
  void setClientViaTailscale(bool value);
  void setClientAppVersion(std::optional<std::string> value);
  void setClientAppBuild(std::optional<std::string> value);
  void setStatus(std::string value);
  void setPort(std::optional<std::uint16_t> value);
  void setAddresses(std::vector<LocalAddress> value);
  void setDisplays(std::vector<ListedDisplay> value);
  void setSelectedAddressID(std::string value);
  void setPairingRoute(PairingRoute value);
  void setKeepsAwake(bool value);
  void setStartsSharingAutomatically(bool value);
  void setOpensAtLogin(bool value);
  void setLoginItemNeedsApproval(bool value);
  void setLoginItemMessage(std::optional<std::string> value);
  void setPivraDisplayEnabled(bool value);
  void setPivraDisplaySize(PivraDisplaySize value);
  void setPivraDisplayMessage(std::optional<std::string> value);
  void setPivraOnlyEnabled(bool value);
  void setDarkensOtherDisplays(bool value);
  void setSelectedDisplayID(std::uint32_t value);

  // ---- Plain state other operations read and write ----
  const std::string& hostName() const { return hostName_; }
  // The loop the model runs on, for owners that run loop work beside it.
  MainLoop& loop() const { return platform_.loop; }
  // The credential store of the pairing secret (resetting pairing removes it).
  PairingSecretStore pairingSecretStore() const {
    return PairingSecretStore(platform_.secretItems);
  }
  // The pairing secret while a listener runs. Clearing or replacing it wipes
  // the old bytes.
  const std::optional<PairingSecretStore::Secret>& token() const { return token_; }
  void setToken(std::optional<PairingSecretStore::Secret> secret);
  // The adopted phone's channel.
  const std::shared_ptr<SecureChannel>& channel() const { return channel_; }
  void setChannel(std::shared_ptr<SecureChannel> channel) { channel_ = std::move(channel); }
  const std::optional<std::string>& inputError() const { return inputError_; }
  void setInputError(std::optional<std::string> error) { inputError_ = std::move(error); }
  bool isViewportUpdating() const { return isViewportUpdating_; }
  void setViewportUpdating(bool updating) { isViewportUpdating_ = updating; }
  // The generation of the capture start; also the cursor stream's identifier.
  const Uuid& captureID() const { return captureID_; }
  void renewCaptureID() { captureID_ = Uuid::random(); }
  bool networkIsAvailable() const { return networkIsAvailable_; }
  bool inputRequested() const { return inputRequested_; }
  bool isSystemSleeping() const { return isSystemSleeping_; }
  // The system-event subscriptions, kept only to end them at teardown.
  const std::vector<SystemEventsPort::Token>& observers() const { return observers_; }
  bool addressRefreshPending() const { return addressRefreshTask_.active(); }
  bool darknessWatchRunning() const { return darknessWatchTask_.active(); }

  PivraDisplay& pivraDisplay() { return *pivraDisplay_; }
  PivraOnlyArrangement& pivraOnly() { return *pivraOnly_; }
  OtherDisplaysDarkener& darkener() { return *darkener_; }
  KivLatestFrameDelivery& frameDelivery() { return frameDelivery_; }
  KivVideoFrameDelivery& videoDelivery() { return videoDelivery_; }
  KivStreamMetrics& streamMetrics() { return *streamMetrics_; }
  InputController& inputController() { return *input_; }
  const std::shared_ptr<AppCatalog>& appCatalog() const { return appCatalog_; }
  AppShortcutRequestBudget& appRequestBudget() { return appRequestBudget_; }

  // ---- Timers (CompanionModel.cpp) ----
  // New generation first, then the task's cancellation.
  void cancelTask(Activity activity);

  // ---- Host status and routes (CompanionModelStatus.cpp) ----
  KivHostStatus makeHostStatus() const;
  std::vector<KivConnectionRoute> connectionRoutes() const;
  // Sends `makeHostStatus` to the adopted channel, if any.
  void sendStatus();
  // The same, but only when it differs from the last status this channel was
  // sent: a refresh or a switch that changed nothing tells the phone nothing.
  void sendStatusIfChanged();
  // Sends `status` to the adopted channel and notes it as the last one sent.
  void sendStatus(KivHostStatus status);

  // ---- Virtual display, Pivra-only mode, darkening (CompanionModelDisplays.cpp) ----
  // true while the mode is on, false while it could be switched on, absent otherwise.
  std::optional<bool> pivraOnlyAvailability() const;
  // Sharing, a channel that is connected and whose hello was accepted.
  bool hasAuthenticatedClient() const;
  bool canUsePivraOnly() const;
  // The phone's switch of the Pivra-only mode: acted on at most once a second;
  // a status answers every request that is not ignored.
  void handlePivraOnlyRequest(bool enabled);
  void applyPivraDisplay(bool selectWhenReady);
  void pivraDisplayWasRemoved();
  void updateDarknessWatch();
  void updateOtherDisplaysDarkness();
  // The observer of `pivraOnlyEnabled`: makes or ends the arrangement.
  void applyPivraOnly();
  // After a wake or a screen change while the mode is on: 1 s later, displays
  // attached meanwhile are made to mirror the virtual display too.
  void schedulePivraOnlyCheck();
  // While the mode is on and the Pivra Display changed size: the other
  // displays mirror it at the new size, or, where an output cannot show that
  // size, the mode goes off with the sentence and reason of a refused start.
  void followPivraDisplaySize();
  // The refused-mirroring sentence with the backend's reason, logged.
  std::string mirroringRefusal();
  bool pivraOnlyCheckPending() const { return pivraOnlyCheckTask_.active(); }
  static constexpr double kPivraOnlyCheckSeconds = 1;
  static constexpr std::string_view kPointerCannotReach =
      "No screen shows the Pivra Display, so the pointer can\u2019t reach it. Turn on \u201cUse "
      "only the Pivra Display\u201d to point and click there.";
  static constexpr std::string_view kTurnOnPivraDisplayFirst = "Turn on the Pivra Display first.";
  static constexpr std::string_view kMirroringRefused =
      "The X server didn\u2019t let Pivra mirror your other displays.";
  static constexpr std::string_view kDisplaysNotRestored =
      "Another program changed your displays while Pivra-only was on, and Pivra couldn\u2019t put "
      "them all back as they were. Every window was moved onto a screen; check the arrangement in "
      "your display settings.";

  // ---- Refresh (CompanionModelRefresh.cpp) ----
  // Addresses and displays now; sends a status to a connected phone.
  void refresh(bool retryCapture);
  // True when the address list changed.
  bool refreshAddresses();
  // The displays the session lists, from the screens in the system's order:
  // no identifier 0, sizes 1 to 32,768, names without control characters cut
  // to 60 scalars ("Display" when none is left), at most 16.
  static std::vector<ListedDisplay> listedDisplays(std::vector<ListedDisplay> screens);
  // True when `displayID` is in `displays`.
  bool isDisplayListed(std::uint32_t displayID) const;
  static constexpr std::size_t kMaxDisplayNameScalars = 60;

  // ---- Event log and report (CompanionModelReport.cpp) ----
  void recordEvent(ConnectionEvent event);
  std::string connectionReport() const;
  // Drops Unicode control and format characters (Cc, Cf).
  static std::string removingControlCharacters(std::string_view text);

  // ---- Pairing presentation (CompanionModelPairing.cpp) ----
  std::optional<LocalAddress> tailscaleAddress() const;
  std::vector<LocalAddress> pairingAddresses() const;
  std::optional<LocalAddress> pairingAddress() const;
  std::optional<KivPairingInfo> pairingInfo() const;
  // Made anew on every call.
  std::optional<PairingQRImage> pairingQRImage() const;

  // ---- Sharing, listener, network recovery, phones, permissions ----
  // (CompanionModelSharing.cpp, CompanionModelRecovery.cpp,
  // CompanionModelPhones.cpp, CompanionModelPermissions.cpp)
  static constexpr std::uint16_t kListeningPort = 51535;
  static constexpr double kListenerStableSeconds = 20;
  static constexpr double kFinalStatusCloseSeconds = 1;
  // After a phone's session ends, the memory its stream freed is given back
  // this much later, once frames in flight and the stopping stream are gone.
  static constexpr double kMemoryReleaseSeconds = 3;
  static constexpr std::array<double, 6> kNetworkRetryDelays = {1, 2, 4, 8, 16, 30};
  static constexpr std::string_view kReceiptWindowKey = "KivReceiptWindow";
  static constexpr std::int64_t kTailscaleViewportPixels = 1280;
  static constexpr std::int64_t kLocalViewportPixels = 1920;

  // The user's or the automatic start's request; nothing while sharing.
  void startSharing();
  // Ends sharing; `message` becomes the status. Records `sharingStopped` always.
  void stopSharing(std::string message);
  // The user's Stop: blocks the automatic start until sharing starts again.
  void stopSharingByUser();
  // Loads the pairing secret (asynchronously) and starts a listener.
  void startListener(bool retrying);
  // Ends the listener and any connection; keeps `sharingRequested`.
  void shutDownListener(std::string message);
  void waitForNetwork();
  // `waiting`, followed, when no address is offered but some interface has one,
  // by which interfaces hold them and why they are left out.
  std::string waitingStatus(std::string_view waiting) const;
  void cancelNetworkRecovery();
  void scheduleNetworkRecovery();
  // The retry task's body, given the recovery id it was scheduled with; an id
  // renewed since (a cancelled or restarted schedule) makes it do nothing.
  void runNetworkRecovery(Uuid captured);
  // Restarts the retry schedule at its first delay while waiting for the network.
  void retryAfterNetworkChange();
  // Adopts the channel the listener made its active session, or closes it.
  void accept(const std::shared_ptr<SecureChannel>& channel);
  // Ends the current connection; with `finalStatus` the phone hears it first.
  // `onClosed` runs once the channel is closed: when the final status was
  // written (or failed), 1 s after it was queued at the latest, or at once
  // without a final status or a channel.
  void disconnectClient(std::optional<KivHostStatus> finalStatus,
                        std::function<void()> onClosed = nullptr);
  // Re-reads both permissions; false when sharing has just been stopped.
  bool checkPermissions();
  void requestScreenRecording();
  // Opens the help page about `anchor` ("Privacy_ScreenCapture", ...).
  void openPrivacySettings(std::string_view anchor);
  bool isScreenLocked() const;
  bool isSessionOnConsole() const;
  void setRemoteInputEnabled(bool on);

  const std::shared_ptr<KivSecureServer>& server() const { return server_; }
  const Uuid& listenerID() const { return listenerID_; }
  const Uuid& connectionID() const { return connectionID_; }
  const Uuid& networkRecoveryID() const { return networkRecoveryID_; }
  int networkRetryCount() const { return networkRetryCount_; }
  bool networkRecoveryPending() const { return networkRecoveryTask_.active(); }
  bool listenerStabilityPending() const { return networkStableTask_.active(); }
  bool sharingStoppedByUser() const { return sharingStoppedByUser_; }
  const KivViewportRequest& viewport() const { return viewport_; }
  bool captureNeedsExplicitRetry() const { return captureNeedsExplicitRetry_; }
  void setCaptureNeedsExplicitRetry(bool value) { captureNeedsExplicitRetry_ = value; }
  // Final-status closes still waiting for their 1 s.
  std::size_t pendingFinalStatusCloses() const { return finalStatusCloses_.size(); }
  // ---- Remote input requests and dictation (CompanionModelRequests.cpp,
  // CompanionModelDictation.cpp) ----
  // Acknowledged text and key requests, each carried out at most once per
  // identifier. Text: `textResult`, then the status, for every request.
  void handleTextRequest(const KivTextRequest& request);
  // Key: a new key sends `handleInput`'s status (when its text changed), then
  // `keyResult`; a replayed key sends `keyResult` only.
  void handleKeyRequest(const KivKeyRequest& request);
  // The held keyboard's and pointer's `onError`: control off, everything held
  // released, dictation stopped, the error's text as the status.
  void heldInputDidFail(const std::exception& error);
  // A text taken earlier stopped before all of it was typed as sent: the
  // user and the phone are told why.
  void textDidStop(TextStop why);
  // The held keys' modifiers OR the physical ones masked to 0x9F0000.
  ModifierFlags remoteModifierFlags() const;
  // The ledgers' emptying: the key ledger at accept and at every connection
  // end, the text ledger at accept.
  void clearKeyLedger() { keyLedger_.clear(); }
  void clearTextLedger() { textLedger_.clear(); }
  const KeyForwardingLedger& keyLedger() const { return keyLedger_; }
  const TextForwardingLedger& textLedger() const { return textLedger_; }
  // The input gate and routing for the inputs the requests carry (key, text):
  // true when the input was posted. Sets and sends the status itself.
  bool handleInput(const KivInput& input);
  // Forgets the last click, cancels a pending launch, releases the held
  // pointer, then every held key.
  void releaseRemoteInput();
  // One of this program's own windows took the keyboard focus: what the phone
  // typed and has not gone out yet is dropped, and its held keys come up (keys
  // and text never operate this program's windows; the pointer stays as it is).
  // A text cut short that way is told to the user and the phone (`textDidStop`).
  void ownWindowTookFocus();
  HeldKeyboardController& heldKeyboard() { return *heldKeyboard_; }
  HeldPointerController& heldPointer() { return *heldPointer_; }
  LiveDictationController& liveDictation() { return *liveDictation_; }
  double lastPhoneInputAt() const { return lastPhoneInputAt_; }

  // Dictation: the phone's commands, the stop every other part calls (with
  // its reason; none: "ended"), the active status, and the typing callbacks.
  // The phone's end, and its begin with another id, end the running dictation
  // in order: after the updates the phone sent before, with `ended` naming the
  // revision typed. `stopDictation` ends at once, the dictations already ending
  // too, and drops what was not typed yet.
  void handleDictationCommand(const KivDictationCommand& command);
  void endDictation(const Uuid& id);
  void stopDictation(std::optional<std::string> reason = std::nullopt);
  void sendDictationStatus();
  // Throws InputController::InputError (or the controller's error).
  void typeDictationCorrection(int deleteCount, const std::string& text);
  void typeReviewedText(const KivTextRequest& request);
  const std::optional<Uuid>& dictationID() const { return dictationID_; }
  std::int64_t dictationRevision() const { return dictationRevision_; }

  // ---- Application catalog, icons and launching (CompanionModelApps.cpp) ----
  // One catalog answer at a time and one accepted request a second; at most 8
  // icon answers, one per identifier, from the budget; a launch at a time. Each
  // is a continuation holding the model weakly, with a cancel flag and the
  // generations it started with, checked after every resumption.
  void handleAppCatalogRequest(const Uuid& requestID);
  void handleAppIconRequest(const std::string& bundleID);
  void activateInstalledApp(const std::string& bundleID);
  // At accept and at every connection end: tasks cancelled, catalog
  // invalidated, budget full.
  void resetAppState();
  std::vector<KivInstalledApp> installedAppList() const;
  bool appCatalogTaskRunning() const { return appCatalogCancel_ != nullptr; }
  std::size_t appIconTaskCount() const { return appIconCancels_.size(); }
  bool appActivationTaskRunning() const { return appActivationCancel_ != nullptr; }
  void renewConnectionID() { connectionID_ = Uuid::random(); }
  static constexpr std::size_t kMaxIconTasks = 8;

  // ---- Sleep, wake, session, lock, power and the login item
  //      (CompanionModelSleep.cpp, CompanionModelPower.cpp) ----
  // Holds the computer awake while sharing is requested, and its screen while
  // a phone watches a running listener; only when `keepsAwake` allows it.
  void updatePowerAssertions();
  const PowerAssertion& systemAwake() const { return *systemAwake_; }
  const PowerAssertion& displayAwake() const { return *displayAwake_; }
  // The window's open-at-login switch: registers or unregisters the login
  // item, keeps the failure in `loginItemMessage`, then reads the status back.
  void changeOpensAtLogin(bool on);
  void refreshLoginItemStatus();
  void handleSystemEvent(SystemEvent event);
  void handleWillSleep();
  void handleDidWake();
  void handleSessionDidResignActive();
  void handleSessionDidBecomeActive();
  void handleScreenLock(bool locked);
  void handleScreenParametersChanged();
  // Power-off and the program's end: sharing stops with "Sharing is off.".
  void stopSharingForShutdown();
  void autoStartSharingIfNeeded();
  bool sessionIsActive() const { return sessionIsActive_; }
  const std::optional<std::uint32_t>& displayBeforeLock() const { return displayBeforeLock_; }
  // While the other displays may be dark: lit when the computer's own input
  // came more than 2 s after the phone's, or cannot be read; dark otherwise.
  void darkenFollowingLocalInput();
  // Stamps the phone's latest input (system uptime), which darkening follows.
  void notePhoneInput() { lastPhoneInputAt_ = platform_.loop.uptime(); }

  // ---- Waking for a phone and the checks after a wake (CompanionModelWake.cpp) ----
  // The checks after a wake come 2, 5, 10, 18 and 30 s after it; a phone
  // parked for the wake waits at most 45 s, sleep included.
  static constexpr std::array<double, 5> kWakeRecoveryDelays = {2, 3, 5, 8, 12};
  static constexpr double kWakeWaitSeconds = 45;
  // A phone that arrived while the computer sleeps: parked when it may wake
  // the computer, closed otherwise.
  void handleWakeRequest(const std::shared_ptr<SecureChannel>& channel);
  // Ends the parking; `close` also closes the parked channel.
  void clearWakeWait(bool close);
  // Resumes a paused sharing whose listener stayed up.
  void resumeAfterWake();
  // Schedules the check numbered `check` of the recovery `id` (0: the first).
  void runWakeRecovery(Uuid id, std::size_t check = 0);
  const std::shared_ptr<SecureChannel>& waitingForWake() const { return waitingForWake_; }
  const Uuid& wakeWaitID() const { return wakeWaitID_; }
  bool wakeWaitPending() const { return wakeWaitTask_.active(); }
  const Uuid& wakeRecoveryID() const { return wakeRecoveryID_; }

  // ---- Message dispatch and the input gate (CompanionModelDispatch.cpp) ----
  // Every message of the adopted phone; dropped unless sharing and
  // `connectionID` is still the connection it came from.
  void handleMessage(const KivMessage& message, const Uuid& connectionID);
  // The phone's display choice: at most one every 0.35 s of uptime.
  void selectDisplay(std::uint32_t displayID);
  // Sleep (logind, without asking) or a front-window arrangement.
  void performMacAction(KivMacAction action);
  static constexpr double kDisplayRequestSpacing = 0.35;
  static constexpr double kActivationSpacing = 0.35;
  static constexpr std::string_view kSleepRefused =
      "systemd-logind didn\u2019t let Pivra put this computer to sleep.";

  // ---- The stream: start, stop, restarts (CompanionModelStream.cpp) ----
  // How a stream is encoded: HEVC at a bit rate, or JPEG.
  struct CaptureEncoding {
    enum class Kind { hevc, jpeg };
    Kind kind = Kind::jpeg;
    std::int64_t bitRate = 0;
  };
  static constexpr double kCaptureStartupSeconds = 15;
  static constexpr double kGeometryRestartSeconds = 0.4;
  // A capture failure this soon after a screen change is taken for one that
  // change caused; the capture starts again this long after the failure.
  static constexpr double kDisplayChangeFailureSeconds = 2;
  static constexpr double kCaptureComebackSeconds = 0.5;
  static constexpr std::int64_t kTailscaleBitRate = 5'000'000;
  static constexpr std::int64_t kLocalBitRate = 16'000'000;
  static constexpr std::string_view kNoFrameArrived =
      "No display frame arrived. Click Check connection on this computer to "
      "retry.";
  static constexpr std::string_view kCaptureCouldNotStart =
      "Screen capture couldn\u2019t start. Check Screen Recording permission, then click Check "
      "connection to retry.";
  // Starts (or restarts) the stream of the selected display for the phone;
  // `isViewportUpdate` keeps streaming and control through the restart.
  void startCapture(bool isViewportUpdate);
  // The observer of `selectedDisplayID`: a new display restarts the stream.
  void selectedDisplayDidChange(std::uint32_t previous);
  // Cursor stream stopped, time-out cancelled, both deliveries renewed.
  void resetCaptureState();
  // Arms the release of freed memory after a session's end.
  void scheduleMemoryRelease();
  // Restarts the stream 0.4 s after the selected display's size last changed.
  void restartCaptureIfGeometryChanged();
  // The selected display's bounds for the cursor stream, read again: at each
  // start and each screen change (a display can move without changing size).
  void readCursorBounds();
  // Ends the stream with `message`; the phone stays connected and capture
  // waits for an explicit retry or a new display.
  void stopStream(std::string message);
  // The geometry of `displayID` now; absent for empty bounds or no mode.
  std::optional<DisplayGeometry> displayGeometry(std::uint32_t displayID) const;
  // The route's starting pixels, bit rate and video byte budget.
  std::int64_t startingPixels() const;
  std::int64_t routeBitRate() const;
  std::int64_t routeByteBudget() const { return routeBitRate() / 8 * 3 / 10; }
  ScreenCapture& capture() { return *capture_; }
  CursorStream& cursorStream() { return *cursorStream_; }
  const std::optional<DisplayGeometry>& capturedGeometry() const { return capturedGeometry_; }
  bool hasCaptureFrame() const { return hasCaptureFrame_; }
  bool captureStartupPending() const { return captureStartupTask_.active(); }
  bool geometryRestartPending() const { return geometryRestartTask_.active(); }
  // The encoding of the last start.
  const CaptureEncoding& lastEncoding() const { return lastEncoding_; }

  // ---- Viewport updates (CompanionModelViewport.cpp) ----
  static constexpr double kViewportStepSeconds = 0.1;
  static constexpr std::int64_t kMaxViewportPixels = 4096;
  // The phone's viewport: coalesced, applied in place when the capture can,
  // else by one restart. One that comes before the stream's first frame (a
  // start or a restart) is kept for that frame.
  void handleViewportRequest(const KivViewportRequest& request);
  bool viewportTaskRunning() const { return viewportTaskAlive_; }

  // ---- Frame, cursor and credit routing (CompanionModelFrames.cpp) ----
  // A frame of the capture started with these generations.
  void deliverCapturedFrame(const CapturedFrame& frame, const Uuid& connectionID,
                            const Uuid& captureID, const Uuid& jpegGeneration,
                            const Uuid& videoGeneration);
  bool sendJPEGFrame(const KivFrame& frame);
  bool sendVideoFrame(const KivVideoFrame& frame);
  void grantVideoCredit();
  void channelFrameWritable(const Uuid& connectionID);
  // Hands a frame message to the channel; the stream's first frame runs
  // `streamDidStart` before it goes out.
  bool sendStreamMessage(KivMessage message);
  void streamDidStart();

 private:
  void construct();
  // The computer's name under the name rules; "This computer" when none.
  std::string readHostName() const;
  // A later name (the one the user gave, once the system told it): shown,
  // advertised by a running listener, and sent to a connected phone.
  void computerNameChanged();
  void loadSettings();
  void subscribeToSystemEvents();
  void scheduleAddressRefresh();
  void handleNetworkPathUpdate(bool satisfied);
  void networkPathDidChange(bool satisfied);
  // Sharing, listener, recovery and phones (see the public block).
  void startListenerWithSecret(bool retrying, PairingSecretStore::Secret secret);
  void listenerStartFailed(const std::string& description, bool networkUnavailable);
  void listenerDidBecomeReady(std::uint16_t port, bool retrying);
  void listenerDidAcceptChannel(const std::shared_ptr<SecureChannel>& channel);
  void listenerDidFail();
  void listenerNetworkUnavailable(const std::weak_ptr<KivSecureServer>& server);
  void channelStateDidChange(const KivConnectionState& state);
  // The teardown both ends of a connection share: dictation stopped with
  // `dictationReason`, input released, the viewport task cancelled, the stream
  // and control off, `connectionID` and `captureID` renewed, the app and
  // capture state reset, the key ledger emptied, the client fields cleared and
  // capture stopped. Gives back the channel it took out (absent when none was
  // adopted); its callbacks are still installed.
  std::shared_ptr<SecureChannel> endConnection(std::string dictationReason);
  void closeAfterFinalStatus(const std::shared_ptr<SecureChannel>& channel,
                             std::function<void()> onClosed);
  void wakeRecoveryCheck(const Uuid& id, std::size_t check);
  void persist(std::string_view key, SettingValue value);
  // A setting could not be saved (now, or later on the store's writer thread).
  void settingsSaveFailed();
  void notify(Property property);
  template <typename T, typename Observer>
  void assign(T& field, T value, Property property, Observer observer);
  template <typename T>
  void assign(T& field, T value, Property property);
  Uuid& generationField(Activity activity);
  MainLoop::Handle& taskField(Activity activity);
  // True for the whole display (within rounding): how the stream's metrics name the view.
  static bool isOverview(const KivRect& region);

  Platform platform_;
  Logger logger_;
  bool saveFailureLogged_ = false;

  // Observable.
  bool isSharing_ = false;
  bool sharingRequested_ = false;
  bool isPausedForNetwork_ = false;
  bool isPausedForSleep_ = false;
  bool isStreaming_ = false;
  bool isCaptureStarting_ = false;
  bool controlEnabled_ = false;
  bool screenPermission_ = false;
  bool controlPermission_ = false;
  std::optional<std::string> clientName_;
  bool clientViaTailscale_ = false;
  std::optional<std::string> clientAppVersion_;
  std::optional<std::string> clientAppBuild_;
  std::string status_{kSharingOff};
  std::optional<std::uint16_t> port_;
  std::vector<LocalAddress> addresses_;
  std::vector<LeftOutInterface> leftOutInterfaces_;
  std::vector<ListedDisplay> displays_;
  std::string selectedAddressID_;
  PairingRoute pairingRoute_ = PairingRoute::localNetwork;
  bool keepsAwake_ = true;
  bool startsSharingAutomatically_ = false;
  bool opensAtLogin_ = false;
  bool loginItemNeedsApproval_ = false;
  std::optional<std::string> loginItemMessage_;
  bool pivraDisplayEnabled_ = false;
  PivraDisplaySize pivraDisplaySize_ = PivraDisplaySize::largerText;
  std::optional<std::string> pivraDisplayMessage_;
  bool pivraOnlyEnabled_ = false;
  bool darkensOtherDisplays_ = true;
  std::uint32_t selectedDisplayID_ = 0;
  ConnectionEventLog eventLog_;

  // Identity, listener and network recovery.
  std::string hostName_;
  std::optional<PairingSecretStore::Secret> token_;
  std::shared_ptr<KivSecureServer> server_;
  Uuid listenerID_ = Uuid::random();
  MainLoop::Handle networkStableTask_;
  MainLoop::Handle networkRecoveryTask_;
  Uuid networkRecoveryID_ = Uuid::random();
  int networkRetryCount_ = 0;
  bool networkMonitorRunning_ = false;
  bool networkIsAvailable_ = true;
  MainLoop::Handle networkPathTask_;
  MainLoop::Handle addressRefreshTask_;
  bool sharingStoppedByUser_ = false;

  // System state and waking.
  bool isSystemSleeping_ = false;
  bool sessionIsActive_ = true;
  std::vector<SystemEventsPort::Token> observers_;
  Uuid wakeRecoveryID_ = Uuid::random();
  MainLoop::Handle wakeRecoveryTask_;
  std::shared_ptr<SecureChannel> waitingForWake_;
  Uuid wakeWaitID_ = Uuid::random();
  MainLoop::Handle wakeWaitTask_;

  // The connected phone and its input.
  std::shared_ptr<SecureChannel> channel_;
  // The last status `sendStatus` gave a channel, and that channel.
  std::weak_ptr<SecureChannel> lastStatusChannel_;
  std::optional<KivHostStatus> lastStatus_;
  Uuid connectionID_ = Uuid::random();
  bool inputRequested_ = true;
  std::optional<std::string> inputError_;
  double lastPhoneInputAt_ = -std::numeric_limits<double>::infinity();
  double lastDisplayRequestAt_ = -std::numeric_limits<double>::infinity();
  std::unique_ptr<InputController> input_;
  std::shared_ptr<AppCatalog> appCatalog_;
  MainLoop::Handle appActivationTask_;
  Uuid appActivationID_ = Uuid::random();
  AppShortcutRequestBudget appRequestBudget_;

  // The stream.
  KivLatestFrameDelivery frameDelivery_;
  KivVideoFrameDelivery videoDelivery_;
  std::unique_ptr<KivStreamMetrics> streamMetrics_;
  bool hasCaptureFrame_ = false;
  MainLoop::Handle captureTask_;
  // When the screens last changed (uptime seconds), and the restart that
  // follows a capture failure right after such a change.
  double lastScreenChangeAt_ = -std::numeric_limits<double>::infinity();
  MainLoop::Handle captureComebackTask_;
  MainLoop::Handle captureStartupTask_;
  MainLoop::Handle memoryReleaseTask_;
  Uuid captureID_ = Uuid::random();
  MainLoop::Handle geometryRestartTask_;
  bool captureNeedsExplicitRetry_ = false;
  KivViewportRequest viewport_ = fullDisplayViewport(kLocalViewportPixels);
  // The newest request that came while the stream was starting or restarting,
  // for its first frame to apply.
  std::optional<KivViewportRequest> heldViewport_;
  MainLoop::Handle viewportTask_;
  Uuid viewportUpdateOperation_ = Uuid::random();
  bool isViewportUpdating_ = false;

  // ---- The stream's components and its state (stream, viewport, frames) ----
  void runCapture(std::uint32_t displayID, KivViewportRequest viewport, bool ownCursor,
                  CaptureEncoding encoding, Uuid connectionID, Uuid captureID, Uuid jpegGeneration,
                  Uuid videoGeneration);
  void captureDidFail(const std::string& message, const Uuid& connectionID, const Uuid& captureID);
  // A stream that a capture failure stopped starts again once the displays
  // have changed and the selected one is listed: another client's change
  // (a screen shrunk and enlarged again) can end a capture that the display
  // itself survived.
  void restartCaptureAfterDisplayChange();
  void takeHeldViewport();
  void scheduleViewportStep(const Uuid& operation, const Uuid& connectionID, const Uuid& captureID);
  void runViewportUpdate(Uuid operation, Uuid connectionID, Uuid captureID);
  // `done` runs once, with true when the running capture now shows `viewport`.
  void applyViewportInPlace(const KivViewportRequest& viewport, const Uuid& connectionID,
                            std::function<void(bool)> done);
  bool viewportStepMayGoOn(const Uuid& operation, const Uuid& connectionID,
                           const Uuid& captureID) const;
  void endViewportTask(const Uuid& operation);
  bool sendCursorState(const KivCursorState& state, const Uuid& connectionID,
                       const Uuid& captureID);
  bool sendCursorShape(const KivCursorShape& shape, const Uuid& connectionID,
                       const Uuid& captureID);
  bool phoneDrawsCursor() const;
  void constructStream(const std::function<void(std::function<void()>)>& post);
  std::shared_ptr<ScreenCapture> capture_;
  std::shared_ptr<CursorStream> cursorStream_;
  std::optional<DisplayGeometry> capturedGeometry_;
  // The bounds of the streamed display, read at each start for the cursor.
  CursorDisplayBounds cursorBounds_;
  CaptureEncoding lastEncoding_;
  // The viewport task exists: sleeping its step or waiting for the capture.
  bool viewportTaskAlive_ = false;

  // Displays, virtual display, darkening.
  std::unique_ptr<PivraDisplay> pivraDisplay_;
  bool selectsPivraDisplayWhenReady_ = false;
  std::unique_ptr<PivraOnlyArrangement> pivraOnly_;
  double lastPivraOnlyRequestAt_ = -std::numeric_limits<double>::infinity();
  std::optional<std::uint32_t> displayToSelectWhenReady_;
  std::optional<std::uint32_t> displayBeforeLock_;
  MainLoop::Handle pivraOnlyCheckTask_;
  std::unique_ptr<OtherDisplaysDarkener> darkener_;
  MainLoop::Handle darknessWatchTask_;

  // Sharing and phones: the 1 s closes after a final status, each kept until it fires.
  struct FinalStatusClose {
    std::weak_ptr<SecureChannel> channel;
    MainLoop::Handle timer;
    std::function<void()> onClosed;
  };
  std::map<std::uint64_t, FinalStatusClose> finalStatusCloses_;
  std::uint64_t nextFinalStatusClose_ = 0;
  // Remote input requests and dictation.
  void constructRemoteInput();
  void send(KivMessage message);
  void sendDictationStatus(const Uuid& id, KivDictationStatus::Phase phase,
                           std::optional<KivDictationMode> mode, std::string message,
                           std::int64_t revision);
  bool inputIsUsable() const;
  // Whether one of this program's own windows has the keyboard focus: keys and
  // text from the phone would operate it (a space presses its focused button).
  bool ownWindowHasKeyboardFocus() const;
  std::unique_ptr<HeldKeyboardController> heldKeyboard_;
  std::unique_ptr<HeldPointerController> heldPointer_;
  std::unique_ptr<LiveDictationController> liveDictation_;
  KeyForwardingLedger keyLedger_;
  TextForwardingLedger textLedger_;
  // The running dictation: its updates are passed on.
  std::optional<Uuid> dictationID_;
  std::int64_t dictationRevision_ = 0;
  // Renewed by every begin, end and stop: the controller's late answers for an
  // earlier dictation do nothing, unless it is still ending.
  std::uint64_t dictationGeneration_ = 0;
  // Dictations the phone ended (or replaced with a begin of another id) whose end
  // waits in the controller behind their earlier updates, oldest first. Their
  // later updates are ignored; each hears `ended` once its end is reached.
  struct EndingDictation {
    Uuid id;
    std::uint64_t generation = 0;
    std::int64_t revision = 0;
  };
  std::deque<EndingDictation> endingDictations_;
  void endRunningDictationInOrder();
  EndingDictation* endingDictation(std::uint64_t generation);
  void forgetEndingDictation(std::uint64_t generation);
  // The `active` status of the dictation `id`, at `revision`.
  void sendDictationActive(const Uuid& id, std::int64_t revision);
  void dictationBeginDone(std::uint64_t generation, std::exception_ptr error);
  void dictationUpdateDone(std::uint64_t generation, std::int64_t revision,
                           LiveDictationController::Outcome outcome, std::exception_ptr error);
  void dictationEndDone(std::uint64_t generation, const Uuid& id, std::int64_t typedRevision);
  bool handlingHeldInputFailure_ = false;

  // Application requests.
  struct AppActivationStart {
    std::shared_ptr<bool> cancelled;
    std::string bundleID;
    Uuid connectionID;
    Uuid captureID;
    Uuid activationID;
  };
  void continueAppActivation(const AppActivationStart& start,
                             std::optional<InstalledAppRecord> record);
  void finishAppActivation(const AppActivationStart& start, const std::string& name,
                           std::optional<bool> launched);
  void endAppActivation(const AppActivationStart& start);
  std::shared_ptr<bool> appCatalogCancel_;
  std::map<std::string, std::shared_ptr<bool>> appIconCancels_;
  std::shared_ptr<bool> appActivationCancel_;

  // ---- Sleep, wake, session, lock, power and the login item ----
  std::unique_ptr<PowerAssertion> systemAwake_ = std::make_unique<PowerAssertion>(
      std::string(kPreventUserIdleSystemSleep), std::string(PowerAssertion::systemAwakeReason),
      platform_.power);
  std::unique_ptr<PowerAssertion> displayAwake_ = std::make_unique<PowerAssertion>(
      std::string(kPreventUserIdleDisplaySleep), std::string(PowerAssertion::displayAwakeReason),
      platform_.power);
};

std::string_view propertyName(CompanionModel::Property property);

}  // namespace kiv
