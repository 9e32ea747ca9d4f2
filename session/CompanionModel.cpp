// Construction, teardown and the timer idiom of the companion session.

#include "session/CompanionModel.h"

#include <openssl/crypto.h>

#include "protocol/KivValueRules.h"
#include "protocol/TextRules.h"
#include "session/SettingsReading.h"

namespace kiv {

std::shared_ptr<CompanionModel> CompanionModel::make(Platform platform) {
  auto model = std::make_shared<CompanionModel>(Key{}, std::move(platform));
  model->construct();
  return model;
}

CompanionModel::CompanionModel(Key, Platform platform)
    : platform_(std::move(platform)), logger_(platform_.log, "dev.tarnwick.kiv", "session") {}

// The launch order: name, settings and the main display; the components; the
// first event; the deliveries; the first refresh; the system events; the path
// monitor and address task; termination; the virtual display and darkening;
// the login item; the automatic start.
void CompanionModel::construct() {
  MainLoop& loop = platform_.loop;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();

  // 1. The computer's name, and the name the user gave it when that comes later.
  hostName_ = readHostName();
  if (platform_.host.watchComputerName) {
    platform_.host.watchComputerName([weak] {
      if (auto self = weak.lock()) self->computerNameChanged();
    });
  }

  // 2. Settings and the main display.
  loadSettings();
  platform_.settings.setSaveFailureHandler([weak] {
    if (auto self = weak.lock()) self->settingsSaveFailed();
  });
  if (platform_.displays.mainDisplay) selectedDisplayID_ = platform_.displays.mainDisplay();

  // 3. The owned components.
  const LoopPoster poster = loop.poster();
  auto post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
  constructStream(post);
  pivraDisplay_ = std::make_unique<PivraDisplay>(platform_.virtualDisplays, post);
  pivraOnly_ =
      std::make_unique<PivraOnlyArrangement>(loop, platform_.arrangement, platform_.windows);
  OtherDisplaysDarkener::SavedBrightness saved;
  for (const auto& [key, value] : OtherDisplaysDarkener::loadSavedBrightness(platform_.settings)) {
    if (OtherDisplaysDarkener::isValidSavedBrightness(value)) saved.emplace(key, value);
  }
  SettingsStore& settings = platform_.settings;
  darkener_ = std::make_unique<OtherDisplaysDarkener>(
      platform_.displayHardware,
      [&settings](const OtherDisplaysDarkener::SavedBrightness& values) {
        OtherDisplaysDarkener::storeSavedBrightness(settings, values);
      },
      std::move(saved));
  input_ = std::make_unique<InputController>(platform_.input);
  constructRemoteInput();
  const auto uptime = [&loop] { return loop.uptime(); };
  videoDelivery_.now = uptime;
  streamMetrics_ = std::make_unique<KivStreamMetrics>(
      "mac", KivStreamMetrics::settingSwitch(platform_.settings), uptime, platform_.log);
  appCatalog_ = AppCatalog::make(platform_.desktop.environment, platform_.desktop.running,
                                 platform_.desktop.post ? platform_.desktop.post : post, uptime);

  // 4. The first event.
  recordEvent(ConnectionEvent::opened);

  // 5. The deliveries.
  frameDelivery_.send = [weak](const KivFrame& frame) {
    auto self = weak.lock();
    return self && self->sendJPEGFrame(frame);
  };
  videoDelivery_.send = [weak](const KivVideoFrame& frame) {
    auto self = weak.lock();
    return self && self->sendVideoFrame(frame);
  };
  videoDelivery_.grantCredit = [weak] {
    if (auto self = weak.lock()) self->grantVideoCredit();
  };

  // 6. Permissions, addresses and displays, a first time.
  refresh(false);

  // 8. System events, in their order; termination comes after the path monitor.
  subscribeToSystemEvents();

  // 9. The path monitor.
  if (platform_.pathMonitor.start) {
    platform_.pathMonitor.start([weak](bool satisfied) {
      if (auto self = weak.lock()) self->handleNetworkPathUpdate(satisfied);
    });
    networkMonitorRunning_ = true;
  }

  // 10. The address loop.
  scheduleAddressRefresh();

  // 11. Termination.
  if (platform_.systemEvents.subscribe) {
    observers_.push_back(platform_.systemEvents.subscribe(SystemEvent::willTerminate, [weak] {
      if (auto self = weak.lock()) self->handleSystemEvent(SystemEvent::willTerminate);
    }));
  }

  // 12-16.
  pivraDisplay_->onTerminated = [weak] {
    if (auto self = weak.lock()) self->pivraDisplayWasRemoved();
  };
  if (pivraDisplayEnabled_) applyPivraDisplay(false);
  updateDarknessWatch();
  refreshLoginItemStatus();
  autoStartSharingIfNeeded();
}

CompanionModel::~CompanionModel() {
  if (networkMonitorRunning_ && platform_.pathMonitor.cancel) platform_.pathMonitor.cancel();
  networkRecoveryTask_.cancel();
  networkStableTask_.cancel();
  addressRefreshTask_.cancel();
  wakeRecoveryTask_.cancel();
  if (platform_.systemEvents.unsubscribe) {
    for (const auto token : observers_) platform_.systemEvents.unsubscribe(token);
  }
  observers_.clear();
  // A final status still waiting for its 1 s: the channel closes now.
  for (auto& [key, pending] : std::exchange(finalStatusCloses_, {})) {
    pending.timer.cancel();
    if (auto channel = pending.channel.lock()) channel->close(KivConnectionState::disconnected());
    if (pending.onClosed) pending.onClosed();
  }
  if (token_) OPENSSL_cleanse(token_->data(), token_->size());
}

std::string CompanionModel::readHostName() const {
  std::optional<std::string> name;
  if (platform_.host.computerName) name = platform_.host.computerName();
  // Sent in every status and used as the service name: it must pass the name rules.
  std::string sanitized = name ? sanitizedName(*name, kMaxNameBytes) : std::string();
  if (sanitized.empty()) sanitized = std::string(kDefaultHostName);
  return sanitized;
}

void CompanionModel::computerNameChanged() {
  const auto self = shared_from_this();
  std::string name = readHostName();
  if (name == hostName_) return;
  hostName_ = std::move(name);
  if (server_) server_->setHostName(hostName_);
  if (channel_) sendStatus();
  // The views show the name beside the status.
  notify(Property::status);
}

void CompanionModel::subscribeToSystemEvents() {
  if (!platform_.systemEvents.subscribe) return;
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  for (const SystemEvent event :
       {SystemEvent::willSleep, SystemEvent::didWake, SystemEvent::sessionDidResignActive,
        SystemEvent::sessionDidBecomeActive, SystemEvent::screenUnlocked, SystemEvent::screenLocked,
        SystemEvent::willPowerOff, SystemEvent::screenParametersChanged}) {
    observers_.push_back(platform_.systemEvents.subscribe(event, [weak, event] {
      if (auto self = weak.lock()) self->handleSystemEvent(event);
    }));
  }
}

void CompanionModel::handleNetworkPathUpdate(bool satisfied) {
  // The verdict is acted on in a task of its own, as the monitor's other callers expect.
  platform_.loop.post([weak = weak_from_this(), satisfied] {
    if (auto self = weak.lock()) self->networkPathDidChange(satisfied);
  });
}

void CompanionModel::networkPathDidChange(bool satisfied) {
  const auto self = shared_from_this();
  networkIsAvailable_ = satisfied;
  recordEvent(ConnectionEvent::networkChanged);
  if (refreshAddresses() && channel_) sendStatus();
  if (!sharingRequested_ || isSystemSleeping_ || isPausedForSleep_) return;
  // A listener on every address is not ended by the kernel when the last one
  // goes: with no address on offer no phone can reach it, and sharing waits
  // for the network as it does at a start without one.
  if (server_ && !isPausedForNetwork_ && addresses_.empty()) return waitForNetwork();
  if (satisfied && isPausedForNetwork_) retryAfterNetworkChange();
}

void CompanionModel::scheduleAddressRefresh() {
  addressRefreshTask_ = platform_.loop.after(kAddressRefreshSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->sharingRequested_ && !self->isSystemSleeping_ && self->refreshAddresses()) {
      if (self->channel_) self->sendStatus();
      if (self->isPausedForNetwork_) self->retryAfterNetworkChange();
    }
    self->scheduleAddressRefresh();
  });
}

void CompanionModel::setToken(std::optional<PairingSecretStore::Secret> secret) {
  if (token_) OPENSSL_cleanse(token_->data(), token_->size());
  token_ = std::move(secret);
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
}

// ---- Timers ----

Uuid& CompanionModel::generationField(Activity activity) {
  switch (activity) {
    case Activity::wakeRecovery:
      return wakeRecoveryID_;
    case Activity::appActivation:
      return appActivationID_;
    case Activity::viewportUpdate:
      return viewportUpdateOperation_;
  }
  return viewportUpdateOperation_;
}

MainLoop::Handle& CompanionModel::taskField(Activity activity) {
  switch (activity) {
    case Activity::wakeRecovery:
      return wakeRecoveryTask_;
    case Activity::appActivation:
      return appActivationTask_;
    case Activity::viewportUpdate:
      return viewportTask_;
  }
  return viewportTask_;
}

void CompanionModel::cancelTask(Activity activity) {
  generationField(activity) = Uuid::random();
  if (activity == Activity::viewportUpdate) viewportTaskAlive_ = false;
  MainLoop::Handle& task = taskField(activity);
  task.cancel();
  task = MainLoop::Handle();
}

}  // namespace kiv
