#pragma once

// The listener and session arbiter. It listens on one TCP port with the channel
// parameters made from the pairing secret, advertises itself by Bonjour, turns
// each accepted connection into a server-role SecureChannel, and decides which
// authenticated phone owns the session.
//
// Connections are held in two groups. Those whose TLS is up (they hold the
// pairing key) are at most 4: while 4 are up a newcomer is closed before TLS,
// and one that completes TLS while 4 are up is closed then. Connections still
// in their handshake wait in a pool of their own: at most 4 per peer (an IPv4
// address, or an IPv6 /64; four phones behind one address may connect at
// once) and 16 in all. A newcomer that finds its peer's share, or the pool,
// full pushes out the oldest there. So hosts without the key that open
// connections and stay silent never take a phone's place; each still ends at
// the 15 s handshake time-out. Before a newcomer is judged against the cap,
// connections whose end the kernel already knows are settled, so a phone that
// left a moment ago is not counted.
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

// The group whose handshaking connections share one peer's share of the pool:
// the IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4 address),
// or the first 64 bits of an IPv6 address, as raw bytes with the family.
std::string handshakePeerGroup(const SocketAddress& peer);

class KivSecureServer : public std::enable_shared_from_this<KivSecureServer> {
  struct Key {};

 public:
  // Connections with TLS up.
  static constexpr std::size_t kMaxChannels = 4;
  // Connections still in their TLS handshake: per peer and in all.
  static constexpr std::size_t kMaxHandshakingPerPeer = 4;
  static constexpr std::size_t kMaxHandshaking = 16;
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
  const std::optional<Uuid>& activeClientID() const { return activeClientID_; }
  // Channels with TLS up (at most kMaxChannels).
  std::size_t channelCount() const { return channels_.size(); }
  // Connections still in their TLS handshake.
  std::size_t handshakingCount() const { return handshaking_.size(); }
  bool isListening() const { return listener_ != nullptr; }

 private:
  void handleListenerState(const TcpListenerState& state, const Uuid& generation);
  void handleBonjourEvent(const BonjourEvent& event);
  void accept(UniqueFd socket, SocketAddress peer);
  void handleSecured(const std::shared_ptr<SecureChannel>& channel);
  // Lets every channel with TLS up notice an end the kernel already knows.
  void settleEnds();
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
