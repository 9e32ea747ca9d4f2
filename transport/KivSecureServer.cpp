#include "transport/KivSecureServer.h"

#include <algorithm>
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

std::string handshakePeerGroup(const SocketAddress& peer) {
  if (peer.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer.get());
    const auto* bytes = reinterpret_cast<const char*>(&v4->sin_addr);
    return std::string("4") + std::string(bytes, 4);
  }
  if (peer.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer.get());
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
    return std::string("6") + std::string(bytes, 16);
  }
  return "?";
}

std::optional<std::size_t> handshakeToPushOut(std::span<const std::string_view> poolPeers,
                                              std::string_view newcomer, std::size_t perPeer,
                                              std::size_t total) {
  std::map<std::string_view, std::size_t> held;
  for (const auto& peer : poolPeers) ++held[peer];
  auto oldestOf = [&](std::string_view peer) -> std::optional<std::size_t> {
    auto found = std::find(poolPeers.begin(), poolPeers.end(), peer);
    if (found == poolPeers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - poolPeers.begin());
  };
  if (held[newcomer] >= perPeer) return oldestOf(newcomer);
  if (poolPeers.size() < total) return std::nullopt;
  ++held[newcomer];
  std::size_t most = 0;
  for (const auto& [peer, count] : held) most = std::max(most, count);
  // The first entry, oldest first, whose peer holds the most.
  for (std::size_t i = 0; i < poolPeers.size(); ++i) {
    if (held[poolPeers[i]] == most) return i;
  }
  return std::nullopt;  // only the newcomer's peer holds the most, and it holds none yet
}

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
  auto parameters = SecureChannel::makeParameters(key, /*allowsCellular=*/false);

  auto listener = std::make_unique<TcpListener>(loop_, TcpListener::Options{port, listenScope});
  if (auto error = listener->start()) throw NetException(*error);
  parameters_ = std::move(parameters);
  listener_ = std::move(listener);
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
  // The secret goes with the parameters; closing streams let go of it soon.
  parameters_.reset();
  std::vector<std::shared_ptr<SecureChannel>> former;
  former.reserve(channels_.size() + handshaking_.size());
  for (auto& [id, channel] : channels_) former.push_back(channel);
  for (auto& entry : handshaking_) former.push_back(entry.channel);
  channels_.clear();
  handshaking_.clear();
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
      advertise(port);
      if (auto listening = onListening) listening(port);
      break;
    }
    case TcpListenerState::Kind::failed: {
      NetError error = state.error.value_or(NetError{});
      stop();
      logger_.log(LogLevel::error, "The listener failed: " + error.description);
      if (auto unavailable = onNetworkUnavailable;
          unavailable && isListenerNetworkUnavailable(error)) {
        unavailable();
      } else if (auto reportError = onError) {
        reportError("Companion listener failed: " + error.description);
      }
      break;
    }
    case TcpListenerState::Kind::setup:
    case TcpListenerState::Kind::cancelled:
      break;
  }
}

void KivSecureServer::advertise(std::uint16_t port) {
  if (!bonjour_.publish) return;
  advertising_ = true;
  std::weak_ptr<KivSecureServer> weak = weak_from_this();
  bonjour_.publish(BonjourService{std::string(kBonjourType), hostName_, port, std::nullopt},
                   [weak, generation = generation_](BonjourEvent event) {
                     auto self = weak.lock();
                     if (self && self->generation_ == generation) {
                       self->handleBonjourEvent(event);
                     }
                   });
}

void KivSecureServer::setHostName(std::string hostName) {
  if (hostName == hostName_) return;
  hostName_ = std::move(hostName);
  if (advertising_ && listener_ && listener_->port()) advertise(*listener_->port());
}

void KivSecureServer::handleBonjourEvent(const BonjourEvent& event) {
  // The advertisement only helps phones find the computer; whatever happens to it,
  // the listener goes on. Each state is said once, and again only after another:
  // the advertisement is made again every 30 s and for every phone.
  const auto say = [this](LogLevel level, std::string line) {
    if (line == bonjourSaid_) return;
    bonjourSaid_ = line;
    logger_.log(level, line);
  };
  switch (event.kind) {
    case BonjourEvent::Kind::registered:
      say(LogLevel::info,
          "Advertising \"" + event.name + "\" as " + std::string(kBonjourType) + ".");
      break;
    case BonjourEvent::Kind::renamed:
      say(LogLevel::notice,
          "The Bonjour name was taken; advertising as \"" + event.name + "\" instead.");
      break;
    case BonjourEvent::Kind::unavailable:
      say(LogLevel::notice, "Bonjour is unavailable: " + event.message);
      break;
    case BonjourEvent::Kind::failed:
      say(LogLevel::error, "The Bonjour advertisement failed: " + event.message);
      break;
  }
}

void KivSecureServer::accept(UniqueFd socket, SocketAddress peer) {
  // While four phones hold the key, a newcomer is closed before TLS (the socket
  // goes out of scope); a phone that has just left is not one of them. Its
  // owner, told that it ended, may stop the server meanwhile.
  if (!parameters_ || atCap() || !parameters_) return;

  // The newcomer's peer may hold four handshakes and the pool sixty-four: an
  // old one makes room (it would have timed out first anyway). Peers that have
  // already gone leave first, so that they never push out a live one.
  const std::string group = handshakePeerGroup(peer);
  auto pushOut = [&] {
    std::vector<std::string_view> peers;
    peers.reserve(handshaking_.size());
    for (const auto& entry : handshaking_) peers.push_back(entry.peer);
    return handshakeToPushOut(peers, group, kMaxHandshakingPerPeer, kMaxHandshaking);
  };
  if (pushOut()) {
    const Uuid generation = generation_;
    settleHandshakes();
    if (!parameters_ || generation != generation_) return;
  }
  if (auto victim = pushOut()) {
    auto entry = handshaking_.begin() + static_cast<std::ptrdiff_t>(*victim);
    std::shared_ptr<SecureChannel> evicted = entry->channel;
    handshaking_.erase(entry);
    evicted->close(KivConnectionState::disconnected());
  }

  auto channel = channelMaker
                     ? channelMaker(std::move(socket), peer, *parameters_)
                     : SecureChannel::accepted(loop_, std::move(socket), peer, *parameters_);
  if (!channel) return;
  handshaking_.push_back({channel, group});
  std::weak_ptr<KivSecureServer> weak = weak_from_this();
  channel->onSecured = [weak](const std::shared_ptr<SecureChannel>& secured) {
    if (auto self = weak.lock()) {
      self->handleSecured(secured);
    } else {
      secured->close(KivConnectionState::disconnected());
    }
  };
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

void KivSecureServer::settleEnds() {
  std::vector<std::shared_ptr<SecureChannel>> secured;
  secured.reserve(channels_.size());
  for (const auto& [id, channel] : channels_) secured.push_back(channel);
  // A channel whose peer has gone closes here and leaves the table.
  for (const auto& channel : secured) channel->settlePeerEnd();
}

void KivSecureServer::settleHandshakes() {
  std::vector<std::shared_ptr<SecureChannel>> pending;
  pending.reserve(handshaking_.size());
  for (const auto& entry : handshaking_) pending.push_back(entry.channel);
  // A connection whose peer has gone fails here and leaves the pool; one
  // whose peer sent its whole handshake before leaving may move on instead.
  for (const auto& channel : pending) channel->settlePeerEnd();
}

bool KivSecureServer::atCap() {
  if (channels_.size() < kMaxChannels) return false;
  settleEnds();
  return channels_.size() >= kMaxChannels;
}

void KivSecureServer::handleSecured(const std::shared_ptr<SecureChannel>& channel) {
  auto entry = std::find_if(handshaking_.begin(), handshaking_.end(),
                            [&](const Handshaking& e) { return e.channel == channel; });
  if (entry == handshaking_.end()) {
    channel->close(KivConnectionState::disconnected());
    return;
  }
  handshaking_.erase(entry);
  const Uuid generation = generation_;
  if (atCap() || generation != generation_) {
    // A fifth phone with the key, or the server stopped meanwhile.
    channel->close(KivConnectionState::disconnected());
    return;
  }
  channels_[channel->id()] = channel;
}

void KivSecureServer::handleAuthenticated(const std::shared_ptr<SecureChannel>& channel) {
  if (!channels_.contains(channel->id())) {
    channel->close(KivConnectionState::disconnected());
    return;
  }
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

  if (auto adopt = onClient) adopt(channel);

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
  std::erase_if(handshaking_, [&](const Handshaking& entry) { return entry.channel->id() == id; });
  pendingOffers_.erase(id);
  if (activeClientID_ == id) activeClientID_.reset();
  // Last: this may be the grace timer that is running now.
  movedGrace_.erase(id);
}

}  // namespace kiv
