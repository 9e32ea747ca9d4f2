// One phone at a time: adopting the channel the listener made its active
// session, ending it from this side (with or without a final status the phone
// hears first), and the channel ending by itself.
//
// `connectionID` is the only guard against callbacks of an ended connection:
// both teardowns renew it before they let the channel go.

#include "protocol/KivMessage.h"
#include "session/CompanionModel.h"

namespace kiv {

namespace {

constexpr std::string_view kDefaultPhoneName = "Paired iPhone";
constexpr std::string_view kPhoneAdopted =
    "Paired iPhone connected. Starting desktop control\u2026";
constexpr std::string_view kCapturePaused =
    "Connected. Capture is paused; click Check connection on this computer to "
    "retry.";
constexpr std::string_view kPhoneActivity = "A paired iPhone connected to Pivra Companion.";
constexpr std::string_view kSharingEnded = "Dictation stopped because sharing ended.";
constexpr std::string_view kPhoneDisconnected = "The iPhone disconnected.";
constexpr std::string_view kPhoneLeft = "iPhone disconnected. Capture and remote input stopped.";

}  // namespace

void CompanionModel::accept(const std::shared_ptr<SecureChannel>& offered) {
  const auto self = shared_from_this();
  const std::shared_ptr<SecureChannel> channel = offered;  // the caller may drop its copy
  if (isSystemSleeping_) {
    handleWakeRequest(channel);
    return;
  }
  refresh(false);
  if (!isSharing_ || isSystemSleeping_ || !isSessionOnConsole() || channel_) {
    channel->close(KivConnectionState::disconnected());
    return;
  }
  handleScreenLock(isScreenLocked());
  stopDictation();
  // Either may have run observers that stopped sharing or adopted a phone.
  if (!isSharing_ || channel_) {
    channel->close(KivConnectionState::disconnected());
    return;
  }
  connectionID_ = Uuid::random();
  resetAppState();
  channel_ = channel;
  // A request identifier of an earlier connection is never replayed.
  clearTextLedger();
  clearKeyLedger();
  inputError_.reset();
  inputRequested_ = true;
  releaseRemoteInput();
  if (channel_ != channel) return;
  setClientViaTailscale(channel->isTailscalePeer());
  recordEvent(clientViaTailscale_ ? ConnectionEvent::connectedTailscale
                                  : ConnectionEvent::connectedLocal);
  viewport_ = fullDisplayViewport(startingPixels());
  videoDelivery_.resetForNewPhone(platform_.settings.integer(kReceiptWindowKey));
  const auto& info = channel->clientInfo();
  setClientName(info ? info->name : std::string(kDefaultPhoneName));
  setClientAppVersion(info ? info->appVersion : std::nullopt);
  setClientAppBuild(info ? info->appBuild : std::nullopt);
  if (channel_ != channel) return;  // an observer ended the connection meanwhile
  // Wakes the screen and restarts the idle count once per adopted phone.
  if (keepsAwake_ && platform_.declareUserActivity) {
    platform_.declareUserActivity(std::string(kPhoneActivity));
  }
  setControlEnabled(false);
  setStatus(std::string(kPhoneAdopted));

  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  const Uuid captured = connectionID_;
  channel->onMessage = [weak, captured](const KivMessage& message) {
    if (auto model = weak.lock()) model->handleMessage(message, captured);
  };
  channel->onFrameWritable = [weak, captured] {
    if (auto model = weak.lock()) model->channelFrameWritable(captured);
  };
  channel->onState = [weak, captured](const KivConnectionState& state) {
    auto model = weak.lock();
    if (!model || model->connectionID_ != captured) return;
    model->channelStateDidChange(state);
  };
  sendStatus();
  if (channel_ != channel) return;
  if (captureNeedsExplicitRetry_) {
    setStatus(std::string(kCapturePaused));
    sendStatus();
    return;
  }
  startCapture(false);
}

void CompanionModel::disconnectClient(std::optional<KivHostStatus> finalStatus,
                                      std::function<void()> onClosed) {
  const auto self = shared_from_this();
  // Runs `onClosed` once, whichever way the channel ends up closed (or at once
  // when there is nothing to close).
  auto closed = std::make_shared<std::function<void()>>(std::move(onClosed));
  const auto runClosed = [closed] {
    if (auto run = std::exchange(*closed, nullptr)) run();
  };
  const std::shared_ptr<SecureChannel> old = endConnection(std::string(kSharingEnded));
  viewport_ = fullDisplayViewport(kLocalViewportPixels);
  clearWakeWait(true);
  if (!old) {
    runClosed();
    return;
  }
  // The closing below must not come back through `channelStateDidChange`.
  old->onMessage = nullptr;
  old->onState = nullptr;
  if (!finalStatus) {
    old->close(KivConnectionState::disconnected());
    runClosed();
    return;
  }
  const std::weak_ptr<SecureChannel> weakChannel = old;
  const bool queued = old->send(KivMessage{KivMessage::Status{std::move(*finalStatus)}},
                                [weakChannel, runClosed](bool) {
                                  if (auto channel = weakChannel.lock()) {
                                    channel->close(KivConnectionState::disconnected());
                                  }
                                  runClosed();
                                });
  if (queued) {
    closeAfterFinalStatus(old, runClosed);
  } else {
    old->close(KivConnectionState::disconnected());
    runClosed();
  }
}

// The phone may stop reading: the channel closes 1 s after the final status
// at the latest. The timer stays referenced until it fires, so the close is
// never lost; a model that goes first closes the channel on its way out.
void CompanionModel::closeAfterFinalStatus(const std::shared_ptr<SecureChannel>& channel,
                                           std::function<void()> onClosed) {
  const std::uint64_t key = nextFinalStatusClose_++;
  const std::weak_ptr<SecureChannel> weakChannel = channel;
  finalStatusCloses_[key] = {
      weakChannel,
      platform_.loop.after(kFinalStatusCloseSeconds,
                           [weak = weak_from_this(), weakChannel, key, onClosed] {
                             if (auto channel = weakChannel.lock()) {
                               channel->close(KivConnectionState::disconnected());
                             }
                             if (onClosed) onClosed();
                             if (auto model = weak.lock()) model->finalStatusCloses_.erase(key);
                           }),
      onClosed};
}

void CompanionModel::channelStateDidChange(const KivConnectionState& state) {
  const auto self = shared_from_this();
  if (state.kind != KivConnectionState::Kind::disconnected &&
      state.kind != KivConnectionState::Kind::failed) {
    return;
  }
  // The channel has ended by itself: nothing to close, and a parked wake
  // channel stays parked. The viewport is set again by the next adoption.
  recordEvent(ConnectionEvent::disconnected);
  endConnection(std::string(kPhoneDisconnected));
  setStatus(std::string(kPhoneLeft));
}

std::shared_ptr<SecureChannel> CompanionModel::endConnection(std::string dictationReason) {
  const auto self = shared_from_this();
  stopDictation(std::move(dictationReason));
  releaseRemoteInput();
  cancelTask(Activity::viewportUpdate);
  isViewportUpdating_ = false;
  setIsStreaming(false);
  setIsCaptureStarting(false);
  setControlEnabled(false);
  // From here on every callback of the old channel and every task of the old
  // connection is ignored.
  connectionID_ = Uuid::random();
  resetAppState();
  resetCaptureState();
  captureID_ = Uuid::random();
  std::shared_ptr<SecureChannel> old = std::exchange(channel_, nullptr);
  clearKeyLedger();
  setClientName(std::nullopt);
  setClientViaTailscale(false);
  setClientAppVersion(std::nullopt);
  setClientAppBuild(std::nullopt);
  captureTask_.cancel();
  captureTask_ = MainLoop::Handle();
  capture_->stop();
  if (old) scheduleMemoryRelease();
  return old;
}

}  // namespace kiv
