// Reading the addresses and the display list.

#include <algorithm>

#include "protocol/KivValueRules.h"
#include "protocol/TextRules.h"
#include "session/CompanionModel.h"

namespace kiv {

bool CompanionModel::refreshAddresses() {
  const auto self = shared_from_this();
  std::vector<LocalAddress> fresh;
  if (platform_.interfaces.addresses) fresh = enumerateLocalAddresses(platform_.interfaces);
  const bool changed = fresh != addresses_;
  setAddresses(std::move(fresh));
  const auto choices = pairingAddresses();
  const bool selectionListed = std::any_of(
      choices.begin(), choices.end(), [&](const auto& a) { return a.id() == selectedAddressID_; });
  if (!selectionListed) setSelectedAddressID(choices.empty() ? std::string() : choices[0].id());
  return changed;
}

void CompanionModel::refresh(bool retryCapture) {
  const auto self = shared_from_this();
  if (retryCapture) captureNeedsExplicitRetry_ = false;
  refreshAddresses();

  // Every listed display must pass the wire's display rules, or each status
  // would close the phone's connection: no identifier 0, a size of 1 to 32768,
  // and a printable name of at most 255 bytes ("Display <id>" when none is left).
  std::vector<MacDisplay> listed;
  for (auto& display :
       platform_.displays.list ? platform_.displays.list() : std::vector<MacDisplay>()) {
    if (listed.size() == kMaxDisplays) break;
    if (display.id == 0 || display.width < 1 || display.height < 1 ||
        display.width > kMaxDisplayDimension || display.height > kMaxDisplayDimension) {
      continue;
    }
    display.name = sanitizedName(removingControlCharacters(display.name), kMaxNameBytes);
    if (display.name.empty()) display.name = "Display " + std::to_string(display.id);
    listed.push_back(std::move(display));
  }
  setDisplays(std::move(listed));
  const auto isListed = [this](std::uint32_t id) {
    return std::any_of(displays_.begin(), displays_.end(),
                       [id](const MacDisplay& d) { return d.id == id; });
  };

  if (selectsPivraDisplayWhenReady_ && pivraDisplay_->displayID() &&
      isListed(*pivraDisplay_->displayID())) {
    selectsPivraDisplayWhenReady_ = false;
    const std::uint32_t id = *pivraDisplay_->displayID();
    if (selectedDisplayID_ != id) {
      recordEvent(ConnectionEvent::displayChanged);
      setSelectedDisplayID(id);
    }
  }
  if (displayToSelectWhenReady_ && isListed(*displayToSelectWhenReady_)) {
    const std::uint32_t id = *displayToSelectWhenReady_;
    displayToSelectWhenReady_.reset();
    if (selectedDisplayID_ != id) {
      recordEvent(ConnectionEvent::displayChanged);
      setSelectedDisplayID(id);
    }
  }
  if (!isListed(selectedDisplayID_) && !displays_.empty()) {
    setSelectedDisplayID(displays_.front().id);
  }
  if (channel_) sendStatus();
}

}  // namespace kiv
