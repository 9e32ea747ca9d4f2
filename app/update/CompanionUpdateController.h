#pragma once

// The update checker: tells the user whether a newer build exists. It fetches
// the manifest, compares its build with the installed one and publishes the
// result as observable properties. It checks when the user asks, and at most
// once a day by itself while automatic checks are on. It never downloads or
// installs anything: a found update is opened in the user's browser.
//
// Life: Idle --checkForUpdates--> Checking --(result | cancelCheck)--> Idle.
// Each check has its own identifier; a result whose identifier no longer matches
// `checkID` (the check was cancelled or replaced) changes nothing. The fetch
// runs off the loop (UpdateFetchPort) and reports back on it; the controller is
// held weakly there. Destroying the controller cancels a running fetch.
//
// Observable properties: each setter stores the value and, when it changed,
// calls `onChange(property)` (for `checksAutomatically`, every assignment also
// saves the setting and may start a check). Handlers must not write the
// controller from inside `onChange`.
//
// Thread: the loop thread only. Dates are wall-clock dates from `MainLoop::wallNow`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/CompanionUpdateManifest.h"
#include "app/update/UpdateFetch.h"
#include "platform/loop/MainLoop.h"
#include "platform/store/SettingsStore.h"
#include "protocol/Uuid.h"

namespace kiv {

// What the running program says of itself, from its build settings.
struct InstalledBuild {
  std::optional<std::string> versionText;  // absent: shown as an em dash
  std::optional<std::string> buildText;    // absent or not a number: build 0
};

// A build text as a number: an optional sign, then ASCII digits only, within the
// 64-bit range; 0 for anything else (missing, empty, not such a number).
std::int64_t buildNumberFromText(const std::optional<std::string>& text);

// The operating system's version as numbers (os-release VERSION_ID); absent when
// unknown. An unknown version (a rolling release has none) does not hold an update
// back: such systems follow their newest packages, and the user still chooses
// whether to download.
using SystemVersionPort = std::function<std::optional<std::vector<int>>()>;
// The operating system's name as the user knows it (os-release NAME).
using SystemNamePort = std::function<std::string()>;

// Opens an address in the user's browser; `done(true)` once it was handed over,
// `done(false)` when that failed. `done` runs on the loop, at most once.
using UrlOpenerPort = std::function<void(const std::string& url, std::function<void(bool)> done)>;

class CompanionUpdateController : public std::enable_shared_from_this<CompanionUpdateController> {
 public:
  enum class Property { isChecking, availableUpdate, message, lastCheckedAt, checksAutomatically };

  struct Ports {
    MainLoop& loop;
    SettingsStore& settings;  // must outlive the controller
    UpdateFetchPort fetch;
    SystemVersionPort systemVersion;
    UrlOpenerPort openURL;
    UpdateEndpoint endpoint = UpdateEndpoint::standard();
    SystemNamePort systemName = {};  // none or empty: "Linux"
  };

  static constexpr std::string_view kAutomaticKey = "companion.updates.automatic";
  static constexpr std::string_view kLastAttemptKey = "companion.updates.lastAttempt";
  static constexpr std::string_view kLastCheckedKey = "companion.updates.lastChecked";
  static constexpr double kAutomaticInterval = 86'400;

  static std::shared_ptr<CompanionUpdateController> make(Ports ports, InstalledBuild installed);
  ~CompanionUpdateController();
  CompanionUpdateController(const CompanionUpdateController&) = delete;
  CompanionUpdateController& operator=(const CompanionUpdateController&) = delete;

  bool isChecking() const { return isChecking_; }
  const std::optional<CompanionUpdateManifest>& availableUpdate() const { return availableUpdate_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<SettingDate>& lastCheckedAt() const { return lastCheckedAt_; }
  bool checksAutomatically() const { return checksAutomatically_; }
  void setChecksAutomatically(bool on);
  const std::string& installedVersion() const { return installedVersion_; }
  std::int64_t installedBuild() const { return installedBuild_; }
  const Uuid& checkID() const { return checkID_; }

  // Starts a check unless one runs; the user's request while the daily check
  // runs makes that check the user's (its failure then sets `message`).
  void checkForUpdates(bool userInitiated);
  void cancelCheck();
  void checkAutomaticallyIfDue();
  bool isUpdateCompatible() const;
  void openDownload();
  // "Requires <system> <minimum> or later." for the available update; empty
  // without one.
  std::string requirementText() const;
  const UpdateEndpoint& endpoint() const { return ports_.endpoint; }

  std::function<void(Property)> onChange;

  static constexpr std::string_view kLatestMessage =
      "You\u2019re using the latest Pivra Companion.";
  static constexpr std::string_view kCheckFailedMessage =
      "Couldn\u2019t check for updates. Check your internet connection and try again.";
  static constexpr std::string_view kNoUpdateHostMessage =
      "This build of Pivra Companion has no update host, so it can\u2019t check for updates.";
  std::string openFailedMessage() const;
  // A user's check that an HTTP proxy refused: its answer, in the user's words.
  static std::string proxyRefusedMessage(const std::string& proxyAnswer);

 private:
  CompanionUpdateController(Ports ports, InstalledBuild installed);
  struct Check;

  void saveAutomaticCheckSetting();
  void finishCheck(const Uuid& id, UpdateFetchResult result);
  void changed(Property property);
  void setIsChecking(bool value);
  void setMessage(std::optional<std::string> value);
  void setAvailableUpdate(std::optional<CompanionUpdateManifest> value);
  void setLastCheckedAt(std::optional<SettingDate> value);

  Ports ports_;
  std::string installedVersion_;
  std::int64_t installedBuild_ = 0;
  bool isChecking_ = false;
  std::optional<CompanionUpdateManifest> availableUpdate_;
  std::optional<std::string> message_;
  std::optional<SettingDate> lastCheckedAt_;
  bool checksAutomatically_ = true;
  Uuid checkID_ = Uuid::random();
  std::unique_ptr<Check> checkTask_;
};

}  // namespace kiv
