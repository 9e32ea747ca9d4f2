#pragma once

// One phone connection: a framed message channel over one TLS pre-shared-key
// connection (platform/net), in the server role (the computer's end, made by the
// listener for each accepted socket) or the client role (the phone's end,
// which sends its own hello; nothing in the program makes one, tests do).
//
// Life of a server-role channel:
//   make -> start (connecting; 15 s handshake time-out)
//        -> TLS ready: version 1.2, suite 0x00A8, ALPN "kiv-v1" and a private
//           or Tailscale peer address, else failed; onSecured (the listener
//           may close it there); the receive loop starts
//        -> the phone's hello, the only message read before it and at most
//           64 KiB (connected; liveness probes every 3 s, 10 s to answer)
//        -> messages both ways
//        -> close (disconnected or failed with the user's sentence), once.
//
// Sending: `send` queues one message (at most 128 entries and 8,388,608
// bytes); one write is in flight at a time; at most one frame message is in
// the channel (`onFrameWritable` says when the next may come); cursor updates
// share one slot, the newest replacing the older. Every completion runs
// exactly once: true when the network layer took all the bytes, false when
// the message was refused, dropped, replaced, failed, or still waiting at close.
//
// Thread: the loop thread only, callbacks included. Lifetime: owned through
// shared_ptr; loop and network callbacks hold it weakly. Owners close a
// channel before letting it go: dropping the last reference tears it down
// without running any completion or callback. An owner may let go of the
// channel inside any of its callbacks or completions: `close` and `send` keep
// the channel alive until they return, callbacks are called through copies
// (a callback may replace itself), and identifiers are passed by value. The
// loop must outlive it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/JsonReader.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/NetConnection.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TcpOptions.h"
#include "platform/net/TlsContext.h"
#include "platform/net/UniqueFd.h"
#include "protocol/KivHelloRecords.h"
#include "protocol/KivMessage.h"
#include "protocol/Uuid.h"
#include "transport/KivLivenessMonitor.h"

namespace kiv {

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
  struct Key {};

 public:
  struct Role {
    enum class Kind { client, server };
    Kind kind = Kind::server;
    // The client role's own hello; absent for the server role.
    std::optional<KivClientInfo> ownHello;

    static Role server() { return {Kind::server, std::nullopt}; }
    static Role client(KivClientInfo hello) { return {Kind::client, std::move(hello)}; }
    bool isServer() const { return kind == Kind::server; }
  };

  using Completion = std::function<void(bool)>;

  // One queued send: the whole frame (length prefix included) and its outcome.
  struct PendingSend {
    std::string bytes;
    bool isFrame = false;                // `frame` or `videoFrame`
    std::optional<Uuid> cursorStreamID;  // only for a coalesced `cursor` update
    Completion completion;
  };

  // The network parameters shared by the listener and its channels.
  struct Parameters {
    std::shared_ptr<const TlsContext> tls;
    TcpOptions tcp;
  };

  static constexpr double kHandshakeTimeoutSeconds = 15;
  static constexpr std::size_t kMaxQueuedEntries = 128;
  static constexpr std::size_t kMaxQueuedBytes = 8'388'608;
  // The largest body the server role reads before the phone's hello: a hello
  // is a few hundred bytes; this leaves room for fields a later phone adds,
  // and keeps a peer that has not identified itself from making the channel
  // buffer and parse megabytes.
  static constexpr std::size_t kMaxHelloBodyBytes = 65'536;

  // Server parameters from the 32-byte pairing secret; throws
  // KivProtocolException(invalidPairing) for any other length. Cellular
  // interfaces do not exist on this platform, so `allowsCellular` changes
  // nothing.
  static Parameters makeParameters(std::span<const std::uint8_t> key, bool allowsCellular);
  // The phone's side of the same parameters (client role).
  static Parameters makeClientParameters(std::span<const std::uint8_t> key);

  static std::shared_ptr<SecureChannel> make(MainLoop& loop, NetConnection connection, Role role);
  // A server-role channel over a socket the listener accepted.
  static std::shared_ptr<SecureChannel> accepted(MainLoop& loop, UniqueFd fd, SocketAddress peer,
                                                 const Parameters& parameters);
  // A client-role channel that connects to `remote` when started.
  static std::shared_ptr<SecureChannel> connectTo(MainLoop& loop, SocketAddress remote,
                                                  const Parameters& parameters,
                                                  KivClientInfo hello);

  SecureChannel(Key, MainLoop& loop, NetConnection connection, Role role);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Starts the connection and the handshake time-out; only from `idle`.
  void start();
  // Queues a message for the phone; needs `connected`. True when accepted
  // (the completion reports later); false when refused (the completion has
  // already run with false).
  bool send(const KivMessage& message, Completion completion = nullptr);
  // Ends the channel with `disconnected` or `failed`; a second call does nothing.
  void close(KivConnectionState finalState);
  // When the peer has already ended the connection (the kernel holds its FIN
  // or a reset), handles what it sent before the end, and the end, now: the
  // channel closes inside this call (still in its handshake, it may instead
  // complete TLS here, with onSecured, when the peer sent all of it before
  // leaving). It costs one turn's share of reading at most: a peer that left
  // more than that unread before TLS is up is let go unread; one with TLS up
  // is read on in later rounds and closes then. Otherwise does nothing. The
  // listener calls it before judging a newcomer against its caps, so that a
  // peer that has just left is not counted.
  void settlePeerEnd();

  const Uuid& id() const { return id_; }
  const KivConnectionState& state() const { return state_; }
  // The phone's hello, once the server role accepted it.
  const std::optional<KivClientInfo>& clientInfo() const { return clientInfo_; }
  bool isTailscalePeer() const { return isTailscalePeer_; }
  // Wire size of the last frame message accepted into the queue (prefix included).
  std::int64_t lastFrameWireBytes() const { return lastFrameWireBytes_; }
  bool closed() const { return closed_; }
  // A frame message is queued or being written (one frame at a time).
  bool framePending() const { return framePending_; }
  const Role& role() const { return role_; }
  // The longest body the channel's JSON reader holds buffers for (for tests).
  std::size_t jsonReaderCapacity() const { return jsonReader_.capacity(); }

  // Owners' callbacks; each holds its owner weakly.
  std::function<void(const KivMessage&)> onMessage;
  std::function<void(const KivConnectionState&)> onState;
  std::function<void()> onFrameWritable;
  // The connection waits for an unavailable network before TLS is up.
  std::function<void()> onWaiting;
  // TLS is up and the peer passed the checks (version, suite, ALPN, address);
  // the receive loop starts after it returns, unless it closed the channel.
  std::function<void(const std::shared_ptr<SecureChannel>&)> onSecured;
  // The server role accepted the phone's hello.
  std::function<void(const std::shared_ptr<SecureChannel>&)> onAuthenticated;
  // `close` finished; called with `id`.
  std::function<void(Uuid)> onTerminated;

 private:
  void handleConnectionState(const NetConnectionState& state);
  void handleReady();
  void setState(KivConnectionState state);

  bool enqueue(const KivMessage& message, Completion completion);
  void sendNext();
  void sendCompleted(std::optional<NetError> error);

  void requestHeader();
  void receivedHeader(NetReceiveResult result);
  void receivedBody(std::size_t length, NetReceiveResult result);
  // After a body larger than the JSON reader keeps buffers for: gives them
  // back in a turn of its own, so a channel does not hold megabytes after one
  // large message.
  void releaseLargeReader();

  // The server role before the phone's hello: only a small hello may come.
  bool awaitingHello() const;
  void handleMessage(KivMessage message);
  bool admitServerMessage(const KivMessage& message);
  bool admitClientMessage(const KivMessage& message);
  void startLiveness();
  void livenessTick();

  MainLoop& loop_;
  Uuid id_;
  KivConnectionState state_;
  std::optional<KivClientInfo> clientInfo_;
  bool isTailscalePeer_ = false;
  std::int64_t lastFrameWireBytes_ = 0;
  NetConnection connection_;
  Role role_;
  bool tlsReady_ = false;
  bool closed_ = false;
  bool receiveStarted_ = false;
  std::optional<KivLivenessMonitor> liveness_;
  MainLoop::Handle livenessTask_;
  MainLoop::Handle handshakeTimeout_;
  std::deque<PendingSend> outgoing_;
  std::optional<PendingSend> pendingCursor_;
  std::optional<PendingSend> sending_;
  std::size_t sendingSize_ = 0;  // bytes of the send in flight
  std::size_t queuedBytes_ = 0;
  bool framePending_ = false;
  std::optional<Uuid> advertisedCursorStreamID_;
  bool lastSentWasCursor_ = false;
  // Reused for every received body; bodies are read in place, in the
  // receive buffer (which leaves the room after them that the parser reads).
  json::JsonReader jsonReader_;
};

}  // namespace kiv
