/*
 * Runs at most one update check at a time and reports state changes through onChange.
 * checkForUpdates gives the check an id and starts the fetch; its result comes back to
 * finishCheck, which drops it unless that id is still current. The setters store a value before
 * they notify, and a handler may call back in or drop its reference, so finishCheck looks at the
 * id again after notifying. The last attempt and the last manifest received are saved as separate
 * dates, and only the first paces automatic checks.
 */
#include "app/update/CompanionUpdateController.h"

#include <chrono>
#include <limits>

namespace kiv {

// The check in progress, owned by checkTask_; userInitiated can turn true while it runs.
struct CompanionUpdateController::Check {
  Uuid id;
  bool userInitiated = false;
  UpdateFetchHandle fetch;
};

// Missing, malformed or out-of-range text gives 0, so that any manifest with a positive build
// counts as newer. "+12" gives 12, "12a" gives 0.
std::int64_t buildNumberFromText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Accumulate as a negative number so that the 64-bit minimum is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value at
    // -922337203685477580, digit 8 passes and lands exactly on the minimum, while digit 9 has the
    // bound -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign gives
  // 0.
  if (value == kMin) return 0;
  return -value;
}

// Checks call shared_from_this(), so the controller has to be owned by a shared_ptr.
std::shared_ptr<CompanionUpdateController> CompanionUpdateController::make(
    Ports ports, InstalledBuild installed) {
  return std::shared_ptr<CompanionUpdateController>(
      new CompanionUpdateController(std::move(ports), std::move(installed)));
}

CompanionUpdateController::CompanionUpdateController(Ports ports, InstalledBuild installed)
    : ports_(std::move(ports)),
      installedVersion_(installed.versionText.value_or("\u2014")),
      installedBuild_(buildNumberFromText(installed.buildText)),
      lastCheckedAt_(ports_.settings.date(kLastCheckedKey)),
      checksAutomatically_(ports_.settings.boolean(kAutomaticKey).value_or(true)) {}

CompanionUpdateController::~CompanionUpdateController() = default;

std::string CompanionUpdateController::openFailedMessage() const {
  return "Couldn\u2019t open the download. Visit " + ports_.endpoint.updateHost() +
         " to get the update.";
}

std::string CompanionUpdateController::proxyRefusedMessage(const std::string& proxyAnswer) {
  return "Couldn\u2019t check for updates: the proxy answered \u201c" + proxyAnswer +
         "\u201d. Check the proxy settings and try again.";
}

// Saves even an unchanged value. Switching on may start a check at once, so handlers can hear of
// isChecking before checksAutomatically.
void CompanionUpdateController::setChecksAutomatically(bool on) {
  const bool differs = on != checksAutomatically_;
  checksAutomatically_ = on;
  saveAutomaticCheckSetting();
  if (differs) changed(Property::checksAutomatically);
}

void CompanionUpdateController::saveAutomaticCheckSetting() {
  ports_.settings.set(kAutomaticKey, checksAutomatically_);
  if (checksAutomatically_) checkAutomaticallyIfDue();
}

void CompanionUpdateController::checkForUpdates(bool userInitiated) {
  if (isChecking_) {
    // The user asks while the daily check runs: that check becomes the user's,
    // so its failure is told rather than passed over in silence.
    if (userInitiated && checkTask_) checkTask_->userInitiated = true;
    return;
  }
  auto self = shared_from_this();  // handlers of onChange may drop their reference
  if (!ports_.endpoint.configured()) {
    // Nothing to ask: no request, and the user learns why.
    if (userInitiated) setMessage(std::string(kNoUpdateHostMessage));
    return;
  }
  setIsChecking(true);
  setMessage(std::nullopt);
  const Uuid id = Uuid::random();
  checkID_ = id;
  // Recorded at the start, so a failed check also waits out the interval before the next automatic
  // one.
  ports_.settings.set(kLastAttemptKey, ports_.loop.wallNow());

  auto check = std::make_unique<Check>();
  check->id = id;
  check->userInitiated = userInitiated;
  Check* started = check.get();
  // Stored before the fetch starts, because a result reported from within start is accepted only
  // if checkTask_ already holds this check.
  checkTask_ = std::move(check);
  std::weak_ptr<CompanionUpdateController> weak = self;
  auto handle = ports_.fetch.start(ports_.endpoint, [weak, id](UpdateFetchResult result) {
    if (auto controller = weak.lock()) controller->finishCheck(id, std::move(result));
  });
  // The fetch may have reported at once; keep its handle only while it still runs.
  if (checkTask_.get() == started) started->fetch = std::move(handle);
}

void CompanionUpdateController::finishCheck(const Uuid& id, UpdateFetchResult result) {
  // A cancelled or replaced check no longer owns the task: its result is dropped.
  if (id != checkID_ || !checkTask_ || checkTask_->id != id) return;
  auto self = shared_from_this();
  const bool userInitiated = checkTask_->userInitiated;
  if (auto* manifest = std::get_if<CompanionUpdateManifest>(&result)) {
    // Strictly greater: with build 41 installed, a manifest for 41 or 40 clears any earlier offer.
    if (manifest->build > installedBuild_) {
      setAvailableUpdate(std::move(*manifest));
    } else {
      setAvailableUpdate(std::nullopt);
    }
    // A handler may have cancelled this check or begun another; its state must then be left alone.
    if (id != checkID_) return;
    const SettingDate now = ports_.loop.wallNow();
    setLastCheckedAt(now);
    ports_.settings.set(kLastCheckedKey, now);
    if (id != checkID_) return;
    if (!availableUpdate_) setMessage(std::string(kLatestMessage));
  } else if (userInitiated) {
    const auto& failure = std::get<UpdateFetchFailure>(result);
    setMessage(failure.proxyAnswer ? proxyRefusedMessage(*failure.proxyAnswer)
                                   : std::string(kCheckFailedMessage));
  }
  if (id != checkID_) return;
  // The fetch has finished: its handle has nothing left to cancel.
  auto finished = std::move(checkTask_);
  // checkTask_ is already empty here, so a handler may start the next check from this notification
  // without losing it.
  setIsChecking(false);
}

void CompanionUpdateController::cancelCheck() {
  auto self = shared_from_this();
  // The new id comes first, so a result that arrives during the teardown no longer matches.
  checkID_ = Uuid::random();
  auto task = std::move(checkTask_);
  task.reset();  // cancels the fetch and waits for its worker
  setIsChecking(false);
  setMessage(std::nullopt);
}

void CompanionUpdateController::checkAutomaticallyIfDue() {
  if (!checksAutomatically_ || isChecking_ || !ports_.endpoint.configured()) return;
  if (auto last = ports_.settings.date(kLastAttemptKey)) {
    const double elapsed = std::chrono::duration<double>(ports_.loop.wallNow() - *last).count();
    // A negative elapsed time means the clock was set back. The check then runs, rather than
    // waiting until the clock passes the stored date again.
    if (elapsed >= 0 && elapsed < kAutomaticInterval) return;
  }
  checkForUpdates(false);
}

// An unreadable minimum version counts as incompatible, an unknown running version as compatible.
// A running version equal to the minimum is enough.
bool CompanionUpdateController::isUpdateCompatible() const {
  if (!availableUpdate_) return false;
  auto minimum = versionComponents(availableUpdate_->minimumSystemVersion);
  if (!minimum) return false;
  auto running = ports_.systemVersion ? ports_.systemVersion() : std::nullopt;
  if (!running) return true;  // unknown: the user decides (see SystemVersionPort)
  return !versionLessThan(*running, std::vector<int>(minimum->begin(), minimum->end()));
}

std::string CompanionUpdateController::requirementText() const {
  if (!availableUpdate_) return {};
  std::string name = ports_.systemName ? ports_.systemName() : std::string();
  if (name.empty()) name = "Linux";
  return "Requires " + name + " " + availableUpdate_->minimumSystemVersion + " or later.";
}

void CompanionUpdateController::openDownload() {
  if (!availableUpdate_ || !isUpdateCompatible()) return;
  try {
    // Checked again right before the address is handed out; a manifest that fails opens nothing
    // and sets no message.
    availableUpdate_->validate(ports_.endpoint);
  } catch (const ManifestException&) {
    return;
  }
  std::weak_ptr<CompanionUpdateController> weak = shared_from_this();
  ports_.openURL(availableUpdate_->downloadURL, [weak](bool opened) {
    auto controller = weak.lock();
    if (controller && !opened) controller->setMessage(controller->openFailedMessage());
  });
}

void CompanionUpdateController::changed(Property property) {
  // Calls a copy, so a handler may replace or clear onChange while it runs.
  if (auto handler = onChange) handler(property);
}

void CompanionUpdateController::setIsChecking(bool value) {
  // An unchanged value notifies nobody, which also keeps a handler that sets the same value again
  // from recursing.
  if (value == isChecking_) return;
  isChecking_ = value;
  changed(Property::isChecking);
}

void CompanionUpdateController::setMessage(std::optional<std::string> value) {
  if (value == message_) return;
  message_ = std::move(value);
  changed(Property::message);
}

void CompanionUpdateController::setAvailableUpdate(std::optional<CompanionUpdateManifest> value) {
  if (value == availableUpdate_) return;
  availableUpdate_ = std::move(value);
  changed(Property::availableUpdate);
}

void CompanionUpdateController::setLastCheckedAt(std::optional<SettingDate> value) {
  if (value == lastCheckedAt_) return;
  lastCheckedAt_ = value;
  changed(Property::lastCheckedAt);
}

}  // namespace kiv
