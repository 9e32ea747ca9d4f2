// The host status the phone receives, and the routes by which it can reach
// this computer again.

#include <cmath>

#include "protocol/KivMessage.h"
#include "protocol/KivMessageValidation.h"
#include "protocol/TextRules.h"
#include "session/CompanionModel.h"
#include "session/ConnectionRoutes.h"
#include "session/SettingsReading.h"

namespace kiv {

namespace {

// Builds the status snapshot from the model's current state and sends it over the phone's channel.
// sendStatus() sends a fresh snapshot regardless, while sendStatusIfChanged() drops one equal to
// the last sent on the same channel. Both end in the overload that records what was sent, which
// keeps that comparison true.
constexpr double kMinDoubleClick = 0.05;
constexpr double kMaxDoubleClick = 2.0;

// A missing reading uses the default. 5.0 becomes 2.0 and 0.01 becomes 0.05. NaN needs its own
// test, because it compares false with both limits and std::clamp would pass it through.
double limitedDoubleClickInterval(std::optional<double> interval) {
  const double value = interval.value_or(CompanionModel::kDefaultDoubleClickInterval);
  if (std::isnan(value)) return kMinDoubleClick;
  return std::clamp(value, kMinDoubleClick, kMaxDoubleClick);
}

}  // namespace

std::vector<KivConnectionRoute> CompanionModel::connectionRoutes() const {
  return kiv::connectionRoutes(addresses_, port_);
}

KivHostStatus CompanionModel::makeHostStatus() const {
  KivHostStatus status;
  status.hostName = hostName_;
  status.screenPermission = screenPermission_;
  status.controlPermission = controlPermission_;
  status.streaming = isStreaming_;
  // Control is reported off while the view is changing, although controlEnabled_ itself keeps its
  // value.
  status.controlEnabled = controlEnabled_ && !isViewportUpdating_;
  // Texts longer than the wire allows are cut (at a character boundary) rather
  // than failing the send, which would close the phone's connection.
  status.message = truncatedToBytes(status_, kMaxMessageTextBytes);
  status.updatingViewport = isViewportUpdating_;
  status.liveDictationAvailable = true;
  status.pointerHoldAvailable = true;
  status.systemKeysAvailable = true;
  status.textAcknowledgmentsAvailable = true;
  if (inputError_) status.inputError = truncatedToBytes(*inputError_, kMaxMessageTextBytes);
  status.appShortcutsAvailable = true;
  // The stream ID is given only to a phone that said it draws the cursor separately; an absent
  // answer counts as no. It equals captureID_, so it changes with each new capture.
  if (channel_ && channel_->clientInfo() && channel_->clientInfo()->separateCursor == true) {
    status.cursorStreamID = captureID_;
  }
  status.countedClicksAvailable = true;
  status.absolutePointerAvailable = true;
  status.doubleClickInterval = limitedDoubleClickInterval(
      platform_.host.doubleClickInterval ? platform_.host.doubleClickInterval() : std::nullopt);
  // An empty list when JPEG is forced, the same setting that startCapture() checks when it picks
  // the encoding.
  status.videoCodecs = settingBooleanReading(platform_.settings, kForceJPEGKey)
                           ? std::vector<std::string>{}
                           : std::vector<std::string>{"hevc"};
  status.connectionRoutes = connectionRoutes();
  std::vector<KivDisplayInfo> displays;
  displays.reserve(displays_.size());
  for (const auto& display : displays_) {
    displays.push_back({display.id, display.name, display.width, display.height});
  }
  status.displays = std::move(displays);
  // A display that has been unplugged is left out rather than naming an ID missing from the list
  // above.
  if (isDisplayListed(selectedDisplayID_)) status.selectedDisplayID = selectedDisplayID_;
  if (platform_.host.appVersion) status.appVersion = platform_.host.appVersion();
  if (platform_.host.appBuild) status.appBuild = platform_.host.appBuild();
  status.keyAcknowledgmentsAvailable = true;
  status.magnifyAvailable = true;
  status.pivraOnly = pivraOnlyAvailability();
  std::vector<std::string> actions;
  for (const auto action : kAllKivMacActions) actions.emplace_back(rawValue(action));
  status.macActions = std::move(actions);
  return status;
}

void CompanionModel::sendStatus() {
  if (!channel_) return;
  sendStatus(makeHostStatus());
}

void CompanionModel::sendStatusIfChanged() {
  if (!channel_) return;
  KivHostStatus status = makeHostStatus();
  // The channel is compared too: a phone that just connected has received nothing yet, so it gets
  // the status even if it equals the last one. The weak reference keeps a closed channel from
  // being held here.
  if (lastStatus_ && lastStatusChannel_.lock() == channel_ && *lastStatus_ == status) return;
  sendStatus(std::move(status));
}

// Needs a channel; both callers check for one. The copy for lastStatus_ is taken before the status
// is moved into the message.
void CompanionModel::sendStatus(KivHostStatus status) {
  const auto channel = channel_;
  lastStatusChannel_ = channel;
  lastStatus_ = status;
  channel->send(KivMessage{KivMessage::Status{std::move(status)}});
}

}  // namespace kiv
