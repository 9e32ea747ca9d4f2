// Reading the addresses and the display list.

#include <algorithm>

#include "protocol/KivValueRules.h"
#include "protocol/TextRules.h"
#include "session/CompanionModel.h"

namespace kiv {

namespace {

// The first `count` Unicode scalars of valid UTF-8.
std::string firstScalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut
  // never splits a character. For the bytes C3 A9 61 and a count of 1, end goes to 1, then past A9
  // to 2, and "é" is returned.
  for (std::size_t scalars = 0; end < text.size() && scalars < count; ++scalars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

// Returns whether the list of addresses changed. A change of the left-out interfaces alone is
// logged and notified but returns false.
bool CompanionModel::refreshAddresses() {
  const auto self = shared_from_this();
  LocalAddressSurvey survey = surveyLocalAddresses(platform_.interfaces);
  // Compared now, because the survey's addresses are moved into the field further down.
  const bool changed = survey.addresses != addresses_;
  if (survey.leftOut != leftOutInterfaces_) {
    // Said when it changes, so a user whose phone finds nothing can see why.
    if (!survey.leftOut.empty())
      logger_.log(LogLevel::info, "Interfaces left out: " + describeLeftOut(survey.leftOut) + ".");
    else
      logger_.log(LogLevel::info, "No interface is left out any more.");
    leftOutInterfaces_ = std::move(survey.leftOut);
    // The left-out interfaces have no property of their own and are reported as addresses. When
    // the addresses changed too, setAddresses sends that notice, so it goes out once.
    if (!changed) notify(Property::addresses);
  }
  setAddresses(std::move(survey.addresses));
  const auto choices = pairingAddresses();
  const bool selectionListed = std::any_of(
      choices.begin(), choices.end(), [&](const auto& a) { return a.id() == selectedAddressID_; });
  // A selection still on offer is kept. Otherwise the first choice takes its place, or an empty ID
  // when there is none.
  if (!selectionListed) setSelectedAddressID(choices.empty() ? std::string() : choices[0].id());
  return changed;
}

std::vector<ListedDisplay> CompanionModel::listedDisplays(std::vector<ListedDisplay> screens) {
  std::vector<ListedDisplay> listed;
  for (auto& display : screens) {
    // Only accepted displays count towards the limit, so a rejected one does not take the place of
    // a good one behind it.
    if (listed.size() == kMaxDisplays) break;
    if (display.id == 0 || display.width < 1 || display.height < 1 ||
        display.width > kMaxDisplayDimension || display.height > kMaxDisplayDimension) {
      continue;
    }
    // The wire's name rules also want no surrounding blanks.
    display.name =
        sanitizedName(firstScalars(removingControlCharacters(display.name), kMaxDisplayNameScalars),
                      kMaxNameBytes);
    // Cleaning can leave nothing of a name, for instance when it held only control characters.
    if (display.name.empty()) display.name = "Display";
    listed.push_back(std::move(display));
  }
  return listed;
}

bool CompanionModel::isDisplayListed(std::uint32_t displayID) const {
  return std::any_of(displays_.begin(), displays_.end(),
                     [displayID](const ListedDisplay& display) { return display.id == displayID; });
}

// Reads permissions, addresses and displays, then brings the selection, control, capture and
// status in line with them. The display list is stored before a selection is made, and the
// selection is settled before the geometry check and the status. A capture starts last, once the
// rest is up to date.
void CompanionModel::refresh(bool retryCapture) {
  const auto self = shared_from_this();
  if (retryCapture) captureNeedsExplicitRetry_ = false;
  if (!checkPermissions()) return;
  refreshAddresses();

  // Every listed display passes the wire's display rules, or each status would
  // close the phone's connection.
  std::vector<ListedDisplay> listed = listedDisplays(
      platform_.displays.list ? platform_.displays.list() : std::vector<ListedDisplay>());
  setDisplays(std::move(listed));

  // The wish stays pending over as many refreshes as it takes until the Pivra Display has an ID
  // and appears in the list.
  if (selectsPivraDisplayWhenReady_ && pivraDisplay_->displayID() &&
      isDisplayListed(*pivraDisplay_->displayID())) {
    // Cleared before the selection runs its observers, so a refresh from one of them would not
    // carry out the wish twice.
    selectsPivraDisplayWhenReady_ = false;
    const std::uint32_t id = *pivraDisplay_->displayID();
    if (selectedDisplayID_ != id) {
      recordEvent(ConnectionEvent::displayChanged);
      setSelectedDisplayID(id);
    }
  }
  // Comes after the Pivra Display's turn, so this display ends up selected when both wishes are
  // ready in one refresh.
  if (displayToSelectWhenReady_ && isDisplayListed(*displayToSelectWhenReady_)) {
    const std::uint32_t id = *displayToSelectWhenReady_;
    displayToSelectWhenReady_.reset();
    if (selectedDisplayID_ != id) {
      recordEvent(ConnectionEvent::displayChanged);
      setSelectedDisplayID(id);
    }
  }
  // With an empty list the old ID is kept, so a display that returns under the same ID is still
  // selected.
  if (!isDisplayListed(selectedDisplayID_) && !displays_.empty()) {
    setSelectedDisplayID(displays_.front().id);
  }
  if (!controlPermission_) {
    setControlEnabled(false);
    releaseRemoteInput();
    stopDictation("Accessibility permission is required to dictate.");
  }
  // Applies only to a capture that runs or is starting; without one there is nothing to stop and
  // the status text is left alone.
  if (!screenPermission_ && (isStreaming_ || isCaptureStarting_)) {
    resetCaptureState();
    captureID_ = Uuid::random();
    setIsStreaming(false);
    setIsCaptureStarting(false);
    setControlEnabled(false);
    releaseRemoteInput();
    stopDictation("Dictation stopped because screen sharing is unavailable.");
    isViewportUpdating_ = false;
    captureTask_.cancel();
    capture_->stop();
    setStatus("Screen Recording permission is required.");
  }
  restartCaptureIfGeometryChanged();
  // A refresh runs on every activation of the window: the phone hears of it
  // only when something it is told about changed.
  sendStatusIfChanged();
  // The two capture flags prevent a second start. captureNeedsExplicitRetry_ holds back automatic
  // starts until a caller passes retryCapture as true, which the network recovery does not.
  if (screenPermission_ && isSharing_ && channel_ && !isStreaming_ && !isCaptureStarting_ &&
      !captureNeedsExplicitRetry_) {
    startCapture(false);
  }
}

}  // namespace kiv
