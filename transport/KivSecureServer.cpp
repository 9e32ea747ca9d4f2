#include "transport/KivSecureServer.h"

#include <vector>

#include "transport/NetworkErrorClassifiers.h"

namespace kiv {
namespace {

bool offersHandoff(const SecureChannel& channel) {
  const auto& hello = channel.clientInfo();
  return hello && hello->sessionHandoff.value_or(false);
}

std::optional<std::string> helloName(const SecureChannel& channel) {
  if (!channel.clientInfo()) return std::nullopt;
  return channel.clientInfo()->name;
}

KivMessage sessionState(KivSessionState state) {
  return KivMessage{KivMessage::SessionState{std::move(state)}};
}

}  // namespace

std::shared_ptr<KivSecureServer> KivSecureServer::make(MainLoop& loop, BonjourAdvertiser bonjour,
                                                       LogPort log) {
  return std::make_shared<KivSecureServer>(Key{}, loop, std::move(bonjour), std::move(log));
}

KivSecureServer::KivSecureServer(Key, MainLoop& loop, BonjourAdvertiser bonjour, LogPort log)
    : loop_(loop),
      bonjour_(std::move(bonjour)),
      logger_(std::move(log), "dev.tarnwick.kiv", "listener") {}

KivSecureServer::~KivSecureServer() {
  // Channel callbacks hold this server weakly and find it gone from here on.
  closeEverything();
}

void KivSecureServer::start(std::span<const std::uint8_t> key, std::string hostName,
                            std::uint16_t port) {
  stop();
  hostName_ = std::move(hostName);
  const Uuid generation = generation_;
  parameters_ = SecureChannel::makeParameters(key, /*allowsCellular=*/false);

  listener_ = std::make_unique<TcpListener>(loop_, TcpListener::Options{port, listenScope});
  std::weak_ptr<KivSecureServer> weak = weak_from_this();
  listener_->onState = [weak, generation](TcpListenerState state) {
    if (auto self = weak.lock()) self->handleListenerState(state, generation);
  };
  listener_->onConnection = [weak, generation](UniqueFd socket, SocketAddress peer) {
    auto self = weak.lock();
    // A connection for an older listener, or after the server is gone, is closed
    // (the socket goes out of scope).
    if (!self || self->generation_ != generation) return;
    self->accept(std::move(socket), peer);
  };
  listener_->start();
}

void KivSecureServer::stop() {
  generation_ = Uuid::random();
  closeEverything();
}

void KivSecureServer::closeEverything() {
  if (listener_) {
    listener_->onState = nullptr;
    listener_->onConnection = nullptr;
    listener_->cancel();
    listener_.reset();
  }
  if (advertising_) {
    advertising_ = false;
    if (bonjour_.withdraw) bonjour_.withdraw();
  }
  std::vector<std::shared_ptr<SecureChannel>> former;
  former.reserve(channels_.size());
  for (auto& [id, channel] : channels_) former.push_back(channel);
  channels_.clear();
  activeClientID_.reset();
  pendingOffers_.clear();
  movedGrace_.clear();
  for (auto& channel : former) channel->close(KivConnectionState::disconnected());
}

void KivSecureServer::handleListenerState(const TcpListenerState& state, const Uuid& generation) {
  if (generation != generation_) return;
  switch (state.kind) {
    case TcpListenerState::Kind::ready: {
      if (!listener_ || !listener_->port()) return;
      std::uint16_t port = *listener_->port();
      logger_.log(LogLevel::info, "Listening on port " + std::to_string(port) + ".");
      if (bonjour_.publish) {
        advertising_ = true;
        std::weak_ptr<KivSecureServer> weak = weak_from_this();
        bonjour_.publish(BonjourService{std::string(kBonjourType), hostName_, port, std::nullopt},
                         [weak, generation](BonjourEvent event) {
                           auto self = weak.lock();
                           if (self && self->generation_ == generation) {
                             self->handleBonjourEvent(event);
                           }
                         });
      }
      if (onListening) onListening(port);
      break;
    }
    case TcpListenerState::Kind::failed: {
      NetError error = state.error.value_or(NetError{});
      stop();
      logger_.log(LogLevel::error, "The listener failed: " + error.description);
      if (isListenerNetworkUnavailable(error) && onNetworkUnavailable) {
        onNetworkUnavailable();
      } else if (onError) {
        onError("Mac listener failed: " + error.description);
      }
      break;
    }
    case TcpListenerState::Kind::setup:
    case TcpListenerState::Kind::cancelled:
      break;
  }
}

void KivSecureServer::handleBonjourEvent(const BonjourEvent& event) {
  // The advertisement only helps phones find the Mac; whatever happens to it,
  // the listener goes on.
  switch (event.kind) {
    case BonjourEvent::Kind::registered:
      logger_.log(LogLevel::info,
                  "Advertising \"" + event.name + "\" as " + std::string(kBonjourType) + ".");
      break;
    case BonjourEvent::Kind::renamed:
      logger_.log(LogLevel::notice,
                  "The Bonjour name was taken; advertising as \"" + event.name + "\" instead.");
      break;
    case BonjourEvent::Kind::unavailable:
      logger_.log(LogLevel::notice, "Bonjour is unavailable: " + event.message);
      break;
    case BonjourEvent::Kind::failed:
      logger_.log(LogLevel::error, "The Bonjour advertisement failed: " + event.message);
      break;
  }
}

void KivSecureServer::accept(UniqueFd socket, SocketAddress peer) {
  if (channels_.size() >= kMaxChannels || !parameters_) return;  // closed before TLS
  auto channel = channelMaker
                     ? channelMaker(std::move(socket), peer, *parameters_)
                     : SecureChannel::accepted(loop_, std::move(socket), peer, *parameters_);
  if (!channel) return;
  channels_[channel->id()] = channel;
  std::weak_ptr<KivSecureServer> weak = weak_from_this();
  channel->onAuthenticated = [weak](const std::shared_ptr<SecureChannel>& authenticated) {
    if (auto self = weak.lock()) {
      self->handleAuthenticated(authenticated);
    } else {
      authenticated->close(KivConnectionState::disconnected());
    }
  };
  channel->onTerminated = [weak](Uuid id) {
    if (auto self = weak.lock()) self->handleTerminated(id);
  };
  channel->start();
}

void KivSecureServer::handleAuthenticated(const std::shared_ptr<SecureChannel>& channel) {
  if (!activeClientID_) {
    activate(channel);
  } else {
    offer(channel);
  }
}

void KivSecureServer::activate(const std::shared_ptr<SecureChannel>& channel) {
  auto registered = channels_.find(channel->id());
  if (registered == channels_.end() || registered->second != channel ||
      channel->state().kind != KivConnectionState::Kind::connected) {
    return;
  }

  std::shared_ptr<SecureChannel> previous;
  if (activeClientID_) {
    if (auto it = channels_.find(*activeClientID_); it != channels_.end()) previous = it->second;
  }
  if (previous) {
    // Its owner hears that the session ended; the channel itself stays open
    // until its notice is out.
    previous->onMessage = nullptr;
    previous->onFrameWritable = nullptr;
    if (auto ownerState = previous->onState) ownerState(KivConnectionState::disconnected());
    previous->onState = nullptr;
    // The owner may have stopped the server meanwhile.
    if (!channels_.contains(channel->id())) return;
  }

  activeClientID_ = channel->id();
  pendingOffers_.erase(channel->id());
  channel->onMessage = nullptr;

  if (previous) {
    if (offersHandoff(*previous)) {
      std::weak_ptr<SecureChannel> weakPrevious = previous;
      auto closeMoved = [weakPrevious](bool) {
        if (auto moved = weakPrevious.lock()) moved->close(KivConnectionState::disconnected());
      };
      movedGrace_[previous->id()] =
          loop_.after(kMovedGraceSeconds, [closeMoved] { closeMoved(false); });
      previous->send(sessionState({KivSessionState::Kind::moved, hostName_, helloName(*channel),
                                   std::nullopt}),
                     closeMoved);
    } else {
      previous->close(KivConnectionState::disconnected());
    }
  }

  if (offersHandoff(*channel)) {
    channel->send(
        sessionState({KivSessionState::Kind::active, hostName_, std::nullopt, std::nullopt}));
  }

  if (onClient) onClient(channel);

  // Waiting phones hear about the new session and may take it over with its id.
  std::vector<std::shared_ptr<SecureChannel>> waiting;
  for (const auto& [id, offered] : pendingOffers_) {
    if (id == channel->id()) continue;
    if (auto it = channels_.find(id); it != channels_.end()) waiting.push_back(it->second);
  }
  for (const auto& other : waiting) {
    if (channels_.contains(other->id())) offer(other);
  }
}

void KivSecureServer::offer(const std::shared_ptr<SecureChannel>& channel) {
  if (!activeClientID_) return;
  const Uuid session = *activeClientID_;
  pendingOffers_[channel->id()] = session;

  std::weak_ptr<KivSecureServer> weakServer = weak_from_this();
  std::weak_ptr<SecureChannel> weakChannel = channel;
  channel->onMessage = [weakServer, weakChannel](const KivMessage& message) {
    auto self = weakServer.lock();
    auto waiting = weakChannel.lock();
    if (self && waiting) self->handleWaitingMessage(waiting, message);
  };

  if (offersHandoff(*channel)) {
    std::optional<std::string> holder;
    if (auto it = channels_.find(session); it != channels_.end()) holder = helloName(*it->second);
    channel->send(sessionState({KivSessionState::Kind::busy, hostName_, holder, session}));
  } else {
    KivHostStatus status;
    status.hostName = hostName_;
    status.message = std::string(kBusyMessage);
    channel->send(KivMessage{KivMessage::Status{std::move(status)}});
  }
}

void KivSecureServer::handleWaitingMessage(const std::shared_ptr<SecureChannel>& channel,
                                           const KivMessage& message) {
  auto registered = channels_.find(channel->id());
  if (registered == channels_.end() || registered->second != channel) return;
  const auto* takeOver = message.get<KivMessage::TakeOverSession>();
  // Anything else from a waiting phone reaches nobody.
  if (!takeOver || !offersHandoff(*channel)) return;

  const Uuid& expected = takeOver->expectedSessionID;
  auto offered = pendingOffers_.find(channel->id());
  bool matches = offered != pendingOffers_.end() && offered->second == expected;
  if (matches && (!activeClientID_ || *activeClientID_ == expected)) {
    activate(channel);
  } else {
    offer(channel);
  }
}

void KivSecureServer::handleTerminated(Uuid id) {
  channels_.erase(id);
  pendingOffers_.erase(id);
  if (activeClientID_ == id) activeClientID_.reset();
  // Last: this may be the grace timer that is running now.
  movedGrace_.erase(id);
}

}  // namespace kiv
