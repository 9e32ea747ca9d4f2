// Sharing and the listener: starting and stopping sharing, the listener's
// start (the pairing secret is loaded asynchronously first), its readiness,
// failures and loss of network, the phones it offers, and its shutdown.
//
// Every callback of a server captures the `listenerID` of its start and does
// nothing once that changed; a channel offered by a stale server is closed.

#include <openssl/crypto.h>

#include <cerrno>

#include "platform/net/NetError.h"
#include "session/CompanionModel.h"
#include "session/SessionSentences.h"
#include "transport/NetworkErrorClassifiers.h"

namespace kiv {

using sentences::kPausedForSleep;
using sentences::kSharingResumed;

namespace {

// Takes sharing from request to running listener and back. startSharing() sets the request and
// calls startListener(), which loads the pairing secret; startListenerWithSecret() then builds the
// server, wires its callbacks and starts it. Start failures meet in listenerStartFailed(), which
// either waits for the network or ends the request through stopSharing(). Teardown ends in
// shutDownListener(), which can also run alone, leaving sharingRequested_ set so that a pause can
// be resumed. Setters may call observers that change this state, so IDs and flags are checked
// again after such calls.
constexpr std::string_view kSignInToStart = "Sign in to this computer, then choose Start sharing.";
constexpr std::string_view kStarting = "Starting secure local connection\u2026";
constexpr std::string_view kReadyToPair = "Ready to pair. Scan the code in Pivra on your iPhone.";
constexpr std::string_view kListenerStopped =
    "The secure listener stopped. Check Local Network access and that port 51535 is free, then "
    "try again.";

}  // namespace

// Clears what earlier stops, pauses and retries left behind before trying again. The request flag
// must be set before startListener(), which returns at once without it. With no address known, the
// request stays set and the start is left to waitForNetwork().
void CompanionModel::startSharing() {
  const auto self = shared_from_this();
  if (isSharing_) return;
  sharingStoppedByUser_ = false;
  cancelTask(Activity::wakeRecovery);
  cancelNetworkRecovery();
  networkRetryCount_ = 0;
  setIsPausedForSleep(false);
  setIsPausedForNetwork(false);
  captureNeedsExplicitRetry_ = false;
  refresh(false);
  if (!isSystemSleeping_ && isSessionOnConsole()) {
    setSharingRequested(true);
    recordEvent(ConnectionEvent::sharingStarted);
    if (!addresses_.empty()) {
      startListener(false);
    } else {
      waitForNetwork();
    }
  } else {
    stopSharing(std::string(kSignInToStart));
  }
}

// The flag outlives the stop: autoStartSharingIfNeeded() refuses while it is set, so an unlock
// does not undo the user's choice. startSharing() clears it.
void CompanionModel::stopSharingByUser() {
  sharingStoppedByUser_ = true;
  stopSharing(std::string(kSharingOff));
}

// Ends the request itself, not just the listener. The pauses and pending recoveries go too, since
// any of them could otherwise bring back sharing that nobody asks for now.
void CompanionModel::stopSharing(std::string message) {
  const auto self = shared_from_this();
  recordEvent(ConnectionEvent::sharingStopped);
  setSharingRequested(false);
  setIsPausedForSleep(false);
  setIsPausedForNetwork(false);
  cancelTask(Activity::wakeRecovery);
  cancelNetworkRecovery();
  captureNeedsExplicitRetry_ = false;
  shutDownListener(std::move(message));
  // Last: its observer puts the other displays back.
  if (pivraOnlyEnabled_) setPivraOnlyEnabled(false);
}

// `retrying` is only carried through to listenerDidBecomeReady(), where it picks the "resumed"
// text over the "ready to pair" one.
void CompanionModel::startListener(bool retrying) {
  const auto self = shared_from_this();
  if (!sharingRequested_ || isSharing_ || isSystemSleeping_ || !isSessionOnConsole()) return;
  setIsPausedForSleep(false);
  setIsPausedForNetwork(false);
  // The secret store answers later: a new generation now, so that a stop, a
  // shutdown or another start in the meantime makes this answer do nothing.
  listenerID_ = Uuid::random();
  PairingSecretStore store(platform_.secretItems);
  store.loadOrCreate([weak = weak_from_this(), captured = listenerID_,
                      retrying](PairingSecretStore::LoadResult result) {
    auto model = weak.lock();
    if (auto* secret = std::get_if<PairingSecretStore::Secret>(&result)) {
      const PairingSecretStore::Secret bytes = *secret;
      OPENSSL_cleanse(secret->data(), secret->size());
      if (!model || model->listenerID_ != captured) return;
      model->startListenerWithSecret(retrying, bytes);
      return;
    }
    // The same test as on the success path: a failed load that was overtaken by a stop must not
    // replace the newer status with its own error.
    if (!model || model->listenerID_ != captured) return;
    model->listenerStartFailed(std::get<PairingSecretStore::SecretError>(result).description(),
                               false);
  });
}

void CompanionModel::startListenerWithSecret(bool retrying, PairingSecretStore::Secret secret) {
  const auto self = shared_from_this();
  // What held when the load began may have changed while it ran.
  if (!sharingRequested_ || isSharing_ || isSystemSleeping_ || !isSessionOnConsole()) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return;
  }
  setToken(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  server_ = platform_.server.make ? platform_.server.make() : nullptr;
  // A second generation, this time for the server's callbacks. It also retires the ID that the
  // secret's load was checked against.
  listenerID_ = Uuid::random();
  if (!server_) {
    listenerStartFailed("Companion listener failed: no listener is available.", false);
    return;
  }
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  const Uuid captured = listenerID_;
  server_->onListening = [weak, captured, retrying](std::uint16_t port) {
    auto model = weak.lock();
    if (model && model->listenerID_ == captured) model->listenerDidBecomeReady(port, retrying);
  };
  // The callback holds the model weakly, so the server does not keep it alive. A channel arriving
  // after the generation changed has no adopter and is closed here.
  server_->onClient = [weak, captured](const std::shared_ptr<SecureChannel>& channel) {
    auto model = weak.lock();
    if (model && model->listenerID_ == captured) {
      model->listenerDidAcceptChannel(channel);
    } else {
      // A phone is never left connected to a listener nobody owns.
      const auto orphan = channel;
      orphan->close(KivConnectionState::disconnected());
    }
  };
  server_->onError = [weak, captured](const std::string&) {
    auto model = weak.lock();
    if (model && model->listenerID_ == captured) model->listenerDidFail();
  };
  server_->onNetworkUnavailable = [weak, captured,
                                   server = std::weak_ptr<KivSecureServer>(server_)] {
    auto model = weak.lock();
    if (model && model->listenerID_ == captured) model->listenerNetworkUnavailable(server);
  };
  // Set before start(), because listenerDidBecomeReady() ignores a ready report while isSharing_
  // is false, even one that arrives from within start().
  setIsSharing(true);
  setControlEnabled(false);
  setStatus(std::string(kStarting));
  if (listenerID_ != captured || !server_) return;  // an observer stopped it meanwhile

  // The local reference keeps the server alive through start() even if a callback runs
  // shutDownListener(), which gives up the member.
  const auto server = server_;
  try {
    server->start(*token_, hostName_, platform_.server.port);
  } catch (const NetException& error) {
    // If the generation changed during start(), whoever changed it has already set the state, and
    // reporting this error would stop a newer attempt.
    if (listenerID_ != captured) return;
    // The domain is compared as well as the code, because an error number has its errno meaning
    // only in the posix domain. EADDRINUSE gets a sentence naming the port; other errors show
    // their own description.
    const bool portTaken =
        error.error.domain == NetError::Domain::posix && error.error.code == EADDRINUSE;
    listenerStartFailed(
        portTaken ? sentences::portInUse(platform_.server.port) : error.error.description,
        isListenerNetworkUnavailable(error.error));
  } catch (const std::exception& error) {
    if (listenerID_ != captured) return;
    listenerStartFailed(error.what(), false);
  }
}

// A missing network is treated as temporary: sharingRequested_ stays set and no failure is
// recorded. Any other cause ends the request, with the description as the status shown.
void CompanionModel::listenerStartFailed(const std::string& description, bool networkUnavailable) {
  const auto self = shared_from_this();
  if (networkUnavailable) {
    waitForNetwork();
    return;
  }
  recordEvent(ConnectionEvent::listenerFailed);
  logger_.log(LogLevel::error, "Sharing could not start: " + description);
  stopSharing(description);
}

void CompanionModel::listenerDidBecomeReady(std::uint16_t port, bool retrying) {
  const auto self = shared_from_this();
  if (!isSharing_) return;
  setPort(port);
  recordEvent(ConnectionEvent::listenerReady);
  // The retry count returns to zero only after this listener has stayed up for
  // kListenerStableSeconds. One that becomes ready and drops sooner keeps the count, so a flapping
  // network does not look like a fresh start each time.
  networkStableTask_.cancel();
  networkStableTask_ = platform_.loop.after(
      kListenerStableSeconds, [weak = weak_from_this(), captured = listenerID_] {
        auto model = weak.lock();
        if (!model || model->listenerID_ != captured || !model->isSharing_) return;
        model->networkRetryCount_ = 0;
      });
  // With a phone already named, the status belongs to that connection and is left alone.
  if (!clientName_) setStatus(std::string(retrying ? kSharingResumed : kReadyToPair));
}

void CompanionModel::listenerDidAcceptChannel(const std::shared_ptr<SecureChannel>& channel) {
  accept(channel);
}

// During sleep a listener that still listens is kept, and only a dead one is shut down. Awake, the
// loss leads to waiting for the network, not to a stop.
void CompanionModel::listenerNetworkUnavailable(const std::weak_ptr<KivSecureServer>& server) {
  const auto self = shared_from_this();
  if (isSystemSleeping_) {
    const auto held = server.lock();
    if (!held || !held->isListening()) shutDownListener(std::string(kPausedForSleep));
    return;
  }
  // The waiting status says why from the addresses as they are now, and the
  // views show them; their observers may have ended this listener meanwhile.
  const Uuid listener = listenerID_;
  refreshAddresses();
  if (listenerID_ != listener) return;
  waitForNetwork();
}

// Asleep, only the listener goes and the request survives, so waking can start it again. Awake,
// the same failure ends sharing until it is started anew.
void CompanionModel::listenerDidFail() {
  const auto self = shared_from_this();
  if (isSystemSleeping_) {
    shutDownListener(std::string(kPausedForSleep));
    return;
  }
  recordEvent(ConnectionEvent::listenerFailed);
  stopSharing(std::string(kListenerStopped));
}

// Order matters here. The generation changes before the client is disconnected and the server
// stopped, so callbacks fired by either find a stale ID. The server is moved out first, so server_
// is already null while stop() runs. The status comes last, so that `message` is what remains
// visible.
void CompanionModel::shutDownListener(std::string message) {
  const auto self = shared_from_this();
  networkStableTask_.cancel();
  networkStableTask_ = MainLoop::Handle();
  setIsSharing(false);
  listenerID_ = Uuid::random();
  disconnectClient(std::nullopt);
  if (auto server = std::move(server_)) {
    server_ = nullptr;
    server->stop();
  }
  setToken(std::nullopt);
  setPort(std::nullopt);
  setStatus(std::move(message));
}

}  // namespace kiv
