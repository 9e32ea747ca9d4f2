// The observable properties: one setter rule for all, the observers, and the
// five settings that persist.

#include <array>

#include "session/CompanionModel.h"
#include "session/SettingsReading.h"

namespace kiv {

namespace {

// Passes every property change through assign, which stores the value, runs the field's observer
// and then tells onChange if the value differs. Observers carry the side effects: saving a
// setting, updating the power holds, starting sharing or applying a display mode. loadSettings
// goes around all this and fills the fields directly. The table is indexed by the number of the
// Property, so its order must be that of the enum; swapping two rows would compile and report
// wrong names.
constexpr std::array<std::string_view, CompanionModel::kPropertyCount> kPropertyNames = {
    "isSharing",
    "sharingRequested",
    "isPausedForNetwork",
    "isPausedForSleep",
    "isStreaming",
    "isCaptureStarting",
    "controlEnabled",
    "screenPermission",
    "controlPermission",
    "clientName",
    "clientViaTailscale",
    "clientAppVersion",
    "clientAppBuild",
    "status",
    "port",
    "addresses",
    "displays",
    "selectedAddressID",
    "pairingRoute",
    "keepsAwake",
    "startsSharingAutomatically",
    "opensAtLogin",
    "loginItemNeedsApproval",
    "loginItemMessage",
    "pivraDisplayEnabled",
    "pivraDisplaySize",
    "pivraDisplayMessage",
    "pivraOnlyEnabled",
    "darkensOtherDisplays",
    "selectedDisplayID",
    "diagnosticEvents",
};

}  // namespace

std::string_view propertyName(CompanionModel::Property property) {
  // at() throws std::out_of_range for a number past the table. A row missing at the end would not
  // throw but give an empty name.
  return kPropertyNames.at(static_cast<std::size_t>(property));
}

// Writes the fields and not the setters: a setter would save the value just read, notify, and
// could start sharing or apply the Pivra Display while the model is still being set up.
void CompanionModel::loadSettings() {
  const SettingsStore& settings = platform_.settings;
  // A missing value means on, so only a stored false turns this off. The same holds for
  // darkensOtherDisplays_ below.
  keepsAwake_ = settings.boolean(kKeepAwakeKey).value_or(true);
  startsSharingAutomatically_ = settingBooleanReading(settings, kStartAutomaticallyKey);
  pivraDisplayEnabled_ = settingBooleanReading(settings, kPivraDisplayEnabledKey);
  pivraDisplaySize_ = PivraDisplaySize::largerText;
  if (const auto text = settings.string(kPivraDisplaySizeKey)) {
    // A stored text that names no known size falls back to largerText, as a missing one does.
    pivraDisplaySize_ = kiv::pivraDisplaySize(*text).value_or(PivraDisplaySize::largerText);
  }
  darkensOtherDisplays_ = settings.boolean(kDarkensOtherDisplaysKey).value_or(true);
  // The Pivra-only mode is never stored: it is off at every launch.
  pivraOnlyEnabled_ = false;
}

void CompanionModel::persist(std::string_view key, SettingValue value) {
  // A true result means saved. A failure is not passed to the caller: the setter goes on with the
  // new value and its remaining side effects.
  if (platform_.settings.set(key, std::move(value))) return;
  settingsSaveFailed();
}

void CompanionModel::settingsSaveFailed() {
  // The value stays in memory; say so once, not at every toggle.
  if (!saveFailureLogged_) {
    // Nothing here clears the flag after a later save succeeds, so a second run of failures stays
    // out of the log.
    saveFailureLogged_ = true;
    logger_.log(
        LogLevel::error,
        "Settings could not be saved: " +
            description(platform_.settings.lastError().value_or(SettingsError::writeFailed)));
  }
}

void CompanionModel::notify(Property property) {
  // Calls a copy, so a handler that replaces or clears onChange does not destroy the function that
  // is still running.
  if (auto handler = onChange) handler(property);
}

// Stores `value`, runs `observer(changed, old)`, and reports a change. The
// model stays alive until the end, whatever the observer or `onChange` do.
template <typename T, typename Observer>
void CompanionModel::assign(T& field, T value, Property property, Observer observer) {
  // Throws std::bad_weak_ptr while no shared_ptr owns the model, so no setter may be called from
  // the constructor.
  const auto self = shared_from_this();
  // Compared before the exchange, which moves the new value away.
  const bool changed = !(field == value);
  T old = std::exchange(field, std::move(value));
  // The field already holds the new value here, and the observer runs even when nothing changed.
  // One that must act only on a change has to test `changed` itself: setting keepsAwake_ from true
  // to true saves it again but sends no notice.
  observer(changed, old);
  // Comes last, so onChange sees the side effects done. Properties that the observer set are
  // therefore reported before this one.
  if (changed) notify(property);
}

template <typename T>
void CompanionModel::assign(T& field, T value, Property property) {
  assign(field, std::move(value), property, [](bool, const T&) {});
}

void CompanionModel::setIsSharing(bool value) {
  // isSharing_ is an input of the display hold, so the holds are worked out again after the store.
  assign(isSharing_, value, Property::isSharing,
         [this](bool, const bool&) { updatePowerAssertions(); });
}
void CompanionModel::setSharingRequested(bool value) {
  // sharingRequested_ is an input of the system hold: the computer stays awake from the request
  // on, even while sharing waits for the network.
  assign(sharingRequested_, value, Property::sharingRequested,
         [this](bool, const bool&) { updatePowerAssertions(); });
}
void CompanionModel::setIsPausedForNetwork(bool value) {
  assign(isPausedForNetwork_, value, Property::isPausedForNetwork);
}
void CompanionModel::setIsPausedForSleep(bool value) {
  assign(isPausedForSleep_, value, Property::isPausedForSleep);
}
void CompanionModel::setIsStreaming(bool value) {
  assign(isStreaming_, value, Property::isStreaming);
}
void CompanionModel::setIsCaptureStarting(bool value) {
  assign(isCaptureStarting_, value, Property::isCaptureStarting);
}
void CompanionModel::setControlEnabled(bool value) {
  assign(controlEnabled_, value, Property::controlEnabled);
}
void CompanionModel::setScreenPermission(bool value) {
  assign(screenPermission_, value, Property::screenPermission);
}
void CompanionModel::setControlPermission(bool value) {
  assign(controlPermission_, value, Property::controlPermission);
}
void CompanionModel::setClientName(std::optional<std::string> value) {
  // The display hold lasts only while a client is named, so a client that comes or goes must
  // update it.
  assign(clientName_, std::move(value), Property::clientName,
         [this](bool, const std::optional<std::string>&) { updatePowerAssertions(); });
}
void CompanionModel::setClientViaTailscale(bool value) {
  assign(clientViaTailscale_, value, Property::clientViaTailscale);
}
void CompanionModel::setClientAppVersion(std::optional<std::string> value) {
  assign(clientAppVersion_, std::move(value), Property::clientAppVersion);
}
void CompanionModel::setClientAppBuild(std::optional<std::string> value) {
  assign(clientAppBuild_, std::move(value), Property::clientAppBuild);
}
void CompanionModel::setStatus(std::string value) {
  assign(status_, std::move(value), Property::status);
}
void CompanionModel::setPort(std::optional<std::uint16_t> value) {
  assign(port_, value, Property::port);
}
void CompanionModel::setAddresses(std::vector<LocalAddress> value) {
  assign(addresses_, std::move(value), Property::addresses);
}
void CompanionModel::setDisplays(std::vector<ListedDisplay> value) {
  assign(displays_, std::move(value), Property::displays);
}
void CompanionModel::setSelectedAddressID(std::string value) {
  assign(selectedAddressID_, std::move(value), Property::selectedAddressID);
}
void CompanionModel::setPairingRoute(PairingRoute value) {
  assign(pairingRoute_, value, Property::pairingRoute);
}
void CompanionModel::setKeepsAwake(bool value) {
  assign(keepsAwake_, value, Property::keepsAwake, [this](bool, const bool&) {
    // Saved without a test for change, so setting the same value again retries a save that failed.
    persist(kKeepAwakeKey, keepsAwake_);
    updatePowerAssertions();
  });
}
void CompanionModel::setStartsSharingAutomatically(bool value) {
  assign(startsSharingAutomatically_, value, Property::startsSharingAutomatically,
         [this](bool changed, const bool&) {
           // Without this return, setting true again after the user stopped sharing would start it
           // once more.
           if (!changed) return;
           persist(kStartAutomaticallyKey, startsSharingAutomatically_);
           // Turning the setting on also starts sharing now, unless it is already requested.
           // Turning it off does not stop sharing that runs.
           if (startsSharingAutomatically_ && !sharingRequested_) startSharing();
         });
}
void CompanionModel::setOpensAtLogin(bool value) {
  assign(opensAtLogin_, value, Property::opensAtLogin);
}
void CompanionModel::setLoginItemNeedsApproval(bool value) {
  assign(loginItemNeedsApproval_, value, Property::loginItemNeedsApproval);
}
void CompanionModel::setLoginItemMessage(std::optional<std::string> value) {
  assign(loginItemMessage_, std::move(value), Property::loginItemMessage);
}
void CompanionModel::setPivraDisplayEnabled(bool value) {
  assign(pivraDisplayEnabled_, value, Property::pivraDisplayEnabled,
         [this](bool changed, const bool&) {
           if (!changed) return;
           persist(kPivraDisplayEnabledKey, pivraDisplayEnabled_);
           // Called for on and off alike, after the choice is saved.
           applyPivraDisplay(pivraDisplayEnabled_);
         });
}
void CompanionModel::setPivraDisplaySize(PivraDisplaySize value) {
  assign(pivraDisplaySize_, value, Property::pivraDisplaySize,
         [this](bool changed, const PivraDisplaySize&) {
           if (!changed) return;
           // Stored as text, which loadSettings turns back into a size with pivraDisplaySize.
           persist(kPivraDisplaySizeKey, std::string(rawValue(pivraDisplaySize_)));
           // With the Pivra Display off the size is only stored.
           if (pivraDisplayEnabled_) pivraDisplay_->applySize(pivraDisplaySize_);
           // The outputs follow the new size and the windows are gathered into it.
           if (pivraOnlyEnabled_) followPivraDisplaySize();
         });
}
void CompanionModel::setPivraDisplayMessage(std::optional<std::string> value) {
  assign(pivraDisplayMessage_, std::move(value), Property::pivraDisplayMessage);
}
void CompanionModel::setPivraOnlyEnabled(bool value) {
  assign(pivraOnlyEnabled_, value, Property::pivraOnlyEnabled, [this](bool changed, const bool&) {
    // Nothing is saved here, in keeping with loadSettings, which starts with the mode off.
    if (changed) applyPivraOnly();
  });
}
void CompanionModel::setDarkensOtherDisplays(bool value) {
  assign(darkensOtherDisplays_, value, Property::darkensOtherDisplays,
         [this](bool changed, const bool&) {
           if (!changed) return;
           persist(kDarkensOtherDisplaysKey, darkensOtherDisplays_);
           // Runs after the store, so the watch is updated from the new setting.
           updateDarknessWatch();
         });
}
void CompanionModel::setSelectedDisplayID(std::uint32_t value) {
  // The observer gets the old ID and also runs when the same display is selected again; then the
  // old and new IDs are equal.
  assign(selectedDisplayID_, value, Property::selectedDisplayID,
         [this](bool, const std::uint32_t& old) { selectedDisplayDidChange(old); });
}

void CompanionModel::recordEvent(ConnectionEvent event) {
  // Folding into the last entry is no change; an append (and any trimming) is one.
  if (!eventLog_.record(platform_.loop.wallNow(), event)) return;
  // An event whose journal line is empty goes to the event log alone. A folded repeat has already
  // returned above, so it adds no line to the journal.
  if (const std::string_view line = journalLine(event); !line.empty())
    logger_.log(LogLevel::info, std::string(line));
  if (weak_from_this().expired()) return;  // during construction nobody listens yet
  const auto self = shared_from_this();
  notify(Property::diagnosticEvents);
}

}  // namespace kiv
