// The connection report: the current state, as states and counts only, and
// the event log.

#include <algorithm>

#include "protocol/TextRules.h"
#include "session/CompanionModel.h"
#include "session/ConnectionReport.h"

namespace kiv {

// Copies the model's state into a ConnectionReportState and lets the free function
// connectionReport make the text. Addresses and displays go in as counts and the client as a
// route, without its name. Texts from the host lose their control characters first. Nothing is
// refreshed, so the figures are those the model last stored.
std::string CompanionModel::removingControlCharacters(std::string_view text) {
  return withoutControlCharacters(text);
}

std::string CompanionModel::connectionReport() const {
  const HostFactsPort& host = platform_.host;
  // Keeps a missing text missing, so it stays distinct from an empty one.
  const auto cleaned = [](std::optional<std::string> text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return withoutControlCharacters(*text);
  };
  ConnectionReportState state;
  state.now = platform_.loop.wallNow();
  state.appVersion = cleaned(host.appVersion ? host.appVersion() : std::nullopt);
  state.appBuild = cleaned(host.appBuild ? host.appBuild() : std::nullopt);
  state.systemVersion = host.systemVersion ? withoutControlCharacters(host.systemVersion()) : "";
  state.sharingRequested = sharingRequested_;
  // Sharing without a port does not count as listening.
  state.listening = isSharing_ && port_.has_value();
  state.networkAvailable = networkIsAvailable_;
  state.pausedForNetwork = isPausedForNetwork_;
  state.localRoutes = pairingAddresses().size();
  state.leftOutInterfaces = describeLeftOut(leftOutInterfaces_);
  state.tailscaleRouteAvailable = tailscaleAddress().has_value();
  state.authenticatedClient = hasAuthenticatedClient();
  // The name is tested first because clientViaTailscale_ means nothing without a client: no name
  // and a flag of true still give none.
  state.clientRoute = !clientName_          ? ClientRoute::none
                      : clientViaTailscale_ ? ClientRoute::tailscale
                                            : ClientRoute::local;
  state.screenPermission = screenPermission_;
  state.controlPermission = controlPermission_;
  state.streaming = isStreaming_;
  state.captureStarting = isCaptureStarting_;
  state.displays = displays_.size();
  state.keepsAwake = keepsAwake_;
  state.startsSharingAutomatically = startsSharingAutomatically_;
  state.opensAtLogin = opensAtLogin_;
  // The size is a setting that exists even with the display off, so it is reported only while the
  // display has an ID.
  if (pivraDisplay_->displayID()) {
    state.pivraDisplaySize = std::pair{width(pivraDisplaySize_), height(pivraDisplaySize_)};
  }
  state.pivraOnlyEnabled = pivraOnlyEnabled_;
  state.darkensOtherDisplays = darkensOtherDisplays_;
  state.darkNow = darkener_->darkened().size();
  state.events = eventLog_.entries();
  // The kiv:: is needed: inside the class the plain name finds this method, which takes no
  // argument.
  return kiv::connectionReport(state);
}

}  // namespace kiv
