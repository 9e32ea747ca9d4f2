#pragma once

// The listener and session arbiter. It listens on one TCP port with the channel
// parameters made from the pairing secret, advertises itself by Bonjour, turns
// each accepted connection into a server-role SecureChannel, and decides which
// authenticated phone owns the session.
//
// Connections are held in two groups. Those whose TLS is up (they hold the
// pairing key) are at most 4: while 4 are up a newcomer is closed before TLS,
// and one that completes TLS while 4 are up is closed then. Connections still
// in their handshake wait in a pool of their own: at most 4 per peer address
// (four phones behind one address may connect at once) and 64 in all. A
// newcomer that finds its peer's share full pushes out that peer's oldest; one
// that finds the whole pool full pushes out the oldest of the peer holding the
// most. So hosts without the key that open connections and stay silent never
// take the place of a phone on another address (unless they use about as many
// addresses as the pool holds); each still ends at the 15 s handshake time-out.
// Before a newcomer is judged against a cap, connections whose end the kernel
// already knows are settled, so a phone that left a moment ago is not counted,
// and a connection whose peer has gone (closed or reset before its handshake
// was judged) never pushes out a live one. Settling a connection in its
// handshake costs one turn's share of what its peer sent at most (a phone's
// whole part fits in it): one that left more unread is let go unread. What
// a peer may send before TLS is up is capped (TlsStream, TlsHelloGuard).
//
// The session:
//
//   phone A hello ──> active (A hears `active` if it offers session handoff)
//   phone B hello ──> waiting, told busy (`sessionState` busy naming A's session,
//                     or a status text for phones without handoff)
//   B takeOverSession(A's id) ──> B active; A detached from its owner, told `moved`
//                     and closed once that is written or after 1 s
//   A leaves ──> no session; a waiting phone takes it over with its offered id
//
// The companion session creates a server each time sharing starts, sets the four
// callbacks, starts it, and stops and drops it when sharing stops.
//
// Thread: the loop thread. Callbacks never run inside `start`. Lifetime: owned
// through shared_ptr (listener, channel and Bonjour callbacks hold it weakly);
// must not outlive the loop. Dropping it cancels the listener and closes every
// channel with `disconnected`, calling none of its own callbacks.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bonjour/BonjourAdvertiser.h"
#include "platform/log/Log.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/TcpListener.h"
#include "protocol/KivMessage.h"
#include "protocol/Uuid.h"
#include "transport/SecureChannel.h"

namespace kiv {

// The peer whose handshaking connections share one share of the pool: the
// IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4 address) or the
// whole IPv6 address, as raw bytes with the family. (Not the IPv6 /64: every
// host of a network, and every link-local address, shares one.)
std::string handshakePeerGroup(const SocketAddress& peer);

// Which connection in the handshake pool makes room for a newcomer from
// `newcomer`, given the peers of those in the pool, oldest first: when the
// newcomer's peer holds `perPeer` already, the oldest of its own; otherwise,
// when the pool holds `total`, the oldest of the peer holding the most (the
// newcomer counted with its peer; among equals, the one whose oldest is
// oldest). No value while there is room.
std::optional<std::size_t> handshakeToPushOut(std::span<const std::string_view> poolPeers,
                                              std::string_view newcomer, std::size_t perPeer,
                                              std::size_t total);

class KivSecureServer : public std::enable_shared_from_this<KivSecureServer> {
  struct Key {};

 public:
  // Connections with TLS up.
  static constexpr std::size_t kMaxChannels = 4;
  // Connections still in their TLS handshake: per peer and in all.
  static constexpr std::size_t kMaxHandshakingPerPeer = 4;
  // Deep enough that sixteen addresses holding their whole shares leave room
  // for a phone on another; each waiting connection holds a descriptor and a
  // TLS session.
  static constexpr std::size_t kMaxHandshaking = 64;
  static constexpr std::string_view kBonjourType = "_kiv._tcp";
  static constexpr double kMovedGraceSeconds = 1;
  static constexpr std::string_view kBusyMessage =
      "This computer is connected to another device. Disconnect there, then reconnect here. Update "
      "Pivra on this device to switch sessions directly.";

  // `bonjour` advertises the listener; `log` receives listener and Bonjour events.
  static std::shared_ptr<KivSecureServer> make(MainLoop& loop, BonjourAdvertiser bonjour,
                                               LogPort log = silentLog());

  KivSecureServer(Key, MainLoop& loop, BonjourAdvertiser bonjour, LogPort log);
  ~KivSecureServer();
  KivSecureServer(const KivSecureServer&) = delete;
  KivSecureServer& operator=(const KivSecureServer&) = delete;

  // The port the listener is ready on.
  std::function<void(std::uint16_t)> onListening;
  // The channel that has just become the active session.
  std::function<void(const std::shared_ptr<SecureChannel>&)> onClient;
  // A user-facing listener error; the listener has stopped.
  std::function<void(const std::string&)> onError;
  // The listener failed for lack of a usable network; it has stopped.
  std::function<void()> onNetworkUnavailable;

  // (Re)starts listening on `port` (0: any free port) with `key`, the 32-byte
  // pairing secret, and advertises `hostName` once ready. Throws, with nothing
  // listening: KivProtocolException(invalidPairing) for a key of another
  // length; NetException when the listening socket cannot be made or bound (a
  // port in use, no permission, an address gone), whose description is the
  // system's and whose error the caller may test with
  // isListenerNetworkUnavailable. A running listener that fails later reports
  // through onNetworkUnavailable or onError, from the loop.
  void start(std::span<const std::uint8_t> key, std::string hostName, std::uint16_t port);
  // Stops listening and advertising, closes every channel with `disconnected`,
  // and forgets the pairing secret: the TLS context that holds it is dropped
  // (and wiped once the connections closing now let go of it).
  void stop();

  // Which addresses to listen on; tests use the loopback address only. Read by start.
  TcpListener::Scope listenScope = TcpListener::Scope::any;
  // Makes the server-role channel for an accepted socket; when unset, a TLS channel
  // with the start's parameters. Tests set it to script a connection.
  std::function<std::shared_ptr<SecureChannel>(UniqueFd socket, SocketAddress peer,
                                               const SecureChannel::Parameters& parameters)>
      channelMaker;

  const std::string& hostName() const { return hostName_; }
  // The computer's name from now on: an advertisement under way is published
  // again under it, and later session states carry it.
  void setHostName(std::string hostName);
  const std::optional<Uuid>& activeClientID() const { return activeClientID_; }
  // Channels with TLS up (at most kMaxChannels).
  std::size_t channelCount() const { return channels_.size(); }
  // Connections still in their TLS handshake.
  std::size_t handshakingCount() const { return handshaking_.size(); }
  bool isListening() const { return listener_ != nullptr; }

 private:
  void handleListenerState(const TcpListenerState& state, const Uuid& generation);
  void advertise(std::uint16_t port);
  void handleBonjourEvent(const BonjourEvent& event);
  void accept(UniqueFd socket, SocketAddress peer);
  void handleSecured(const std::shared_ptr<SecureChannel>& channel);
  // Lets every channel with TLS up notice an end the kernel already knows.
  void settleEnds();
  // Lets every connection in its handshake notice an end the kernel already knows.
  void settleHandshakes();
  bool atCap();
  void handleAuthenticated(const std::shared_ptr<SecureChannel>& channel);
  void activate(const std::shared_ptr<SecureChannel>& channel);
  void offer(const std::shared_ptr<SecureChannel>& channel);
  void handleWaitingMessage(const std::shared_ptr<SecureChannel>& channel,
                            const KivMessage& message);
  void handleTerminated(Uuid id);
  void closeEverything();

  MainLoop& loop_;
  BonjourAdvertiser bonjour_;
  Logger logger_;
  std::string bonjourSaid_;  // the last line logged about the advertisement
  std::unique_ptr<TcpListener> listener_;
  std::optional<SecureChannel::Parameters> parameters_;
  // Channels with TLS up, by id.
  std::map<Uuid, std::shared_ptr<SecureChannel>> channels_;
  // Connections in their handshake, oldest first, with their peer's key.
  struct Handshaking {
    std::shared_ptr<SecureChannel> channel;
    std::string peer;
  };
  std::deque<Handshaking> handshaking_;
  std::optional<Uuid> activeClientID_;
  // For each waiting channel, the session id it was last offered.
  std::map<Uuid, Uuid> pendingOffers_;
  // The 1 s grace of each phone told `moved`, until its channel ends.
  std::map<Uuid, MainLoop::Handle> movedGrace_;
  std::string hostName_ = "This computer";
  Uuid generation_ = Uuid::random();
  bool advertising_ = false;
};

}  // namespace kiv
