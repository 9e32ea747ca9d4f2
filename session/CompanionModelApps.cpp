// The phone's application switcher: the catalog, the icons and the launch of
// an installed application. Each request runs as a continuation on the loop
// that holds the model weakly and answers only the connection that asked.

#include <algorithm>
#include <cmath>

#include "protocol/KivValueRules.h"
#include "session/CompanionModel.h"

namespace kiv {

namespace {
// Shown when the catalog returns no record for the chosen id. It is set as both the status and the
// input error.
constexpr std::string_view kAppGone =
    "That app is no longer available. Refresh the computer\u2019s app list and choose it again.";
}

// Copies the records in the catalog's own order. The list is not sorted for display here;
// handleAppCatalogRequest does that before sending.
std::vector<KivInstalledApp> CompanionModel::installedAppList() const {
  std::vector<KivInstalledApp> apps;
  apps.reserve(appCatalog_->records().size());
  for (const auto& [id, record] : appCatalog_->records()) apps.push_back(record.app);
  return apps;
}

// Only one catalog lookup runs at a time. While appCatalogCancel_ holds a token, a further request
// is dropped without an answer.
void CompanionModel::handleAppCatalogRequest(const Uuid& requestID) {
  if (!hasAuthenticatedClient() || appCatalogCancel_) return;
  const double now = platform_.loop.uptime();
  // A NaN time would make the spacing test below false and, once stored, would keep it false for
  // later requests too.
  if (!std::isfinite(now)) return;
  auto& last = appRequestBudget_.lastCatalogTime;
  // A dropped request leaves the recorded time alone. After one at 10.0, a request at 10.6 is
  // ignored and one at 11.0 passes.
  if (last && now - *last < 1) return;
  last = now;

  // The token has two uses: its value says whether the request was cancelled, and its address says
  // which request owns the slot.
  auto cancelled = std::make_shared<bool>(false);
  appCatalogCancel_ = cancelled;
  const Uuid connection = connectionID_;
  const Uuid request = requestID;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  platform_.loop.post([weak, cancelled, connection, request] {
    auto self = weak.lock();
    if (!self) return;
    self->appCatalog_->installedApps([weak, cancelled, connection, request] {
      auto self = weak.lock();
      if (!self) return;
      auto apps = self->installedAppList();
      const auto& catalog = *self->appCatalog_;
      std::sort(apps.begin(), apps.end(),
                [&catalog](const auto& a, const auto& b) { return catalog.sortsBefore(a, b); });
      // The lookup may finish after a reset or a reconnect, so the list goes out only if the
      // request still stands and the same connection is authenticated.
      if (!*cancelled && self->connectionID_ == connection && self->hasAuthenticatedClient()) {
        self->send(KivMessage{KivMessage::AppCatalog{KivAppCatalog{request, std::move(apps)}}});
      }
      // Frees the slot only if it still holds this request's token. After a reset a newer request
      // may own it, and clearing that one would let two lookups overlap.
      if (self->connectionID_ == connection && self->appCatalogCancel_ == cancelled) {
        self->appCatalogCancel_.reset();
      }
    });
  });
}

void CompanionModel::handleAppIconRequest(const std::string& bundleID) {
  if (!hasAuthenticatedClient() || !isValidBundleID(bundleID)) return;
  // A second request for an icon already being fetched is dropped; the answer to the first one
  // serves both.
  if (appIconCancels_.count(bundleID)) return;
  const std::string id = bundleID;
  // Over either limit the phone gets an answer without an image instead of silence. The task count
  // is tested first, so a request refused by it does not consume budget.
  if (appIconCancels_.size() >= kMaxIconTasks ||
      !appRequestBudget_.consume(platform_.loop.uptime())) {
    send(KivMessage{KivMessage::AppIcon{KivAppIcon{id, std::nullopt}}});
    return;
  }
  auto cancelled = std::make_shared<bool>(false);
  appIconCancels_[id] = cancelled;
  const Uuid connection = connectionID_;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  platform_.loop.post([weak, cancelled, connection, id] {
    auto self = weak.lock();
    if (!self) return;
    self->appCatalog_->iconPNG(id, [weak, cancelled, connection, id](std::optional<Bytes> png) {
      auto self = weak.lock();
      if (!self) return;
      if (!*cancelled && self->connectionID_ == connection && self->hasAuthenticatedClient()) {
        self->send(KivMessage{KivMessage::AppIcon{KivAppIcon{id, std::move(png)}}});
      }
      // The same id may have been requested again after a reset, so finding the entry is not
      // enough: it must also hold this request's token.
      const auto found = self->appIconCancels_.find(id);
      if (self->connectionID_ == connection && found != self->appIconCancels_.end() &&
          found->second == cancelled) {
        self->appIconCancels_.erase(found);
      }
    });
  });
}

void CompanionModel::activateInstalledApp(const std::string& bundleID) {
  if (!hasAuthenticatedClient() || !isValidBundleID(bundleID)) return;
  // The newest choice wins. The earlier activation sees its flag set when its callback runs and
  // ends without touching the status.
  if (appActivationCancel_) *appActivationCancel_ = true;
  // Records the connection, capture and activation ids at the time of the request, so that the
  // later steps can tell whether the session has changed since.
  AppActivationStart start{std::make_shared<bool>(false), bundleID, connectionID_, captureID_,
                           appActivationID_};
  appActivationCancel_ = start.cancelled;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  platform_.loop.post([weak, start] {
    auto self = weak.lock();
    if (!self) return;
    self->appCatalog_->record(start.bundleID,
                              [weak, start](std::optional<InstalledAppRecord> record) {
                                if (auto self = weak.lock()) {
                                  self->continueAppActivation(start, std::move(record));
                                }
                              });
  });
}

void CompanionModel::continueAppActivation(const AppActivationStart& start,
                                           std::optional<InstalledAppRecord> record) {
  const auto self = shared_from_this();
  // If anything changed while the record was looked up, the launch is abandoned without a message.
  if (*start.cancelled || connectionID_ != start.connectionID || captureID_ != start.captureID ||
      appActivationID_ != start.activationID || !hasAuthenticatedClient() || !isStreaming_ ||
      !controlEnabled_ || isViewportUpdating_) {
    return endAppActivation(start);
  }
  if (!checkPermissions()) return endAppActivation(start);
  if (!controlPermission_) {
    setControlEnabled(false);
    releaseRemoteInput();
    const std::string text{description(InputController::InputError::Kind::accessibility)};
    setStatus(text);
    setInputError(text);
    sendStatus();
    return endAppActivation(start);
  }
  if (!record) {
    setStatus(std::string(kAppGone));
    setInputError(std::string(kAppGone));
    sendStatus();
    return endAppActivation(start);
  }
  const std::string name = record->app.name;
  setInputError(std::nullopt);
  setStatus("Opening " + name + "\u2026");
  sendStatus();
  // Sending a status can run callbacks that change the model, so the main conditions are tested
  // again just before the launch.
  if (connectionID_ != start.connectionID || appActivationID_ != start.activationID ||
      !hasAuthenticatedClient() || !controlEnabled_) {
    return endAppActivation(start);
  }
  // Without a launcher the attempt takes the ordinary failure path, so the phone still gets an
  // answer.
  if (!platform_.launchApplication) return finishAppActivation(start, name, false);
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  const auto launch = platform_.launchApplication;
  launch(*record, [weak, start, name](std::optional<bool> started) {
    if (auto self = weak.lock()) self->finishAppActivation(start, name, started);
  });
}

void CompanionModel::finishAppActivation(const AppActivationStart& start, const std::string& name,
                                         std::optional<bool> launched) {
  const auto self = shared_from_this();
  if (connectionID_ == start.connectionID && appActivationID_ == start.activationID &&
      !*start.cancelled) {
    // The comparison holds only for an optional that contains true; both false and an empty result
    // take the failure branch.
    if (launched == true) {
      setStatus("Requested " + name + " activation.");
    } else {
      // An outcome the launcher could not tell counts as a failure.
      const std::string text =
          "Couldn\u2019t start " + name + ". Try opening it directly on this computer.";
      setStatus(text);
      setInputError(text);
    }
    sendStatus();
  }
  endAppActivation(start);
}

// Clears the slot only for the activation that still owns it. One that was replaced must leave the
// newer token in place.
void CompanionModel::endAppActivation(const AppActivationStart& start) {
  if (appActivationCancel_ == start.cancelled) appActivationCancel_.reset();
}

void CompanionModel::resetAppState() {
  // The flag is set before the pointer is dropped, here and for the icons and the activation
  // below. Pending callbacks hold their own copy of the token, so clearing the member alone would
  // not stop them.
  if (appCatalogCancel_) *appCatalogCancel_ = true;
  appCatalogCancel_.reset();
  for (auto& [id, cancelled] : appIconCancels_) *cancelled = true;
  appIconCancels_.clear();
  cancelTask(Activity::appActivation);
  if (appActivationCancel_) *appActivationCancel_ = true;
  appActivationCancel_.reset();
  appCatalog_->invalidate();
  appRequestBudget_ = AppShortcutRequestBudget();
}

}  // namespace kiv
