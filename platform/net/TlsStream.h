#pragma once

// A TLS stream over one non-blocking TCP socket, driven by the MainLoop: the
// Linux backend of the NetConnection port.
//
// Server side: `accepted` takes a socket from the listener's accept (with the
// peer's address). Client side: `connecting` makes the socket and connects.
// Both apply TcpOptions, then run the handshake with the context's role when
// started. Reads and writes wait on EPOLLIN/EPOLLOUT as OpenSSL asks
// (WANT_READ/WANT_WRITE), so either direction may wait on either event.
//
// Work per turn: one readiness report (or one posted continuation) of one
// connection reads a bounded share, then yields to the loop. Before TLS is up
// the handshake reads at most kHandshakeBytesPerTurn of what the peer sent
// (the rest waits in the socket, reported again in the next round); on the
// server side every byte first passes a TlsHelloGuard, which refuses a
// ClientHello over 16 KiB and more than 32 KiB before the handshake
// completes. Once TLS is up, a receive reads at most kReadBytesPerTurn per
// turn into a buffer reserved once for the whole count, and a turn completes
// at most kReceivesPerTurn receives; the rest goes on in a turn of its own
// (posted, since OpenSSL may hold bytes the socket no longer reports).
//
// Thread: the loop thread only. Lifetime: owned through shared_ptr (the port's
// closures hold it); loop callbacks hold it weakly. The loop must outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/net/NetConnection.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TcpOptions.h"
#include "platform/net/TlsContext.h"
#include "platform/net/TlsHelloGuard.h"
#include "platform/net/UniqueFd.h"

namespace kiv {

class TlsStream : public std::enable_shared_from_this<TlsStream> {
  struct Key {};

 public:
  // Bytes read from the socket per turn while the handshake is under way: a
  // phone's whole part of it fits several times over.
  static constexpr std::size_t kHandshakeBytesPerTurn = 4'096;
  // Plaintext read per turn once TLS is up.
  static constexpr std::size_t kReadBytesPerTurn = 262'144;
  // Receives completed per turn once TLS is up: a framed message takes two
  // (its length, then its body), and each may be answered with a write, so
  // many small messages cost a turn far more than their bytes say.
  static constexpr std::size_t kReceivesPerTurn = 128;

  // `fd` is a connected TCP socket from accept(); it is made non-blocking.
  static std::shared_ptr<TlsStream> accepted(MainLoop& loop, UniqueFd fd, SocketAddress peer,
                                             std::shared_ptr<const TlsContext> context,
                                             TcpOptions options = {});
  // Connects to `remote` when started.
  static std::shared_ptr<TlsStream> connecting(MainLoop& loop, SocketAddress remote,
                                               std::shared_ptr<const TlsContext> context,
                                               TcpOptions options = {});
  // The port over this stream; its closures share ownership of it.
  static NetConnection port(std::shared_ptr<TlsStream> stream);

  TlsStream(Key, MainLoop& loop, UniqueFd fd, SocketAddress peer,
            std::shared_ptr<const TlsContext> context, TcpOptions options);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The operations of NetConnection, same contracts.
  void setStateHandler(std::function<void(NetConnectionState)> handler);
  void start();
  void cancel();
  void send(std::string bytes, std::function<void(std::optional<NetError>)> done);
  void receive(std::size_t count, std::function<void(NetReceiveResult)> done);
  void readPendingEnd();
  std::optional<TlsMetadata> tlsMetadata() const;
  std::optional<SocketAddress> remoteAddress() const;

  // The socket (for tests that inspect socket options); -1 once closed.
  int fd() const { return fd_.get(); }
  // The memory reserved for the outstanding receive (for tests); 0 without one.
  std::size_t receiveBufferCapacity() const { return receiving_ ? receiving_->data.capacity() : 0; }
  // The bytes the outstanding receive holds so far (for tests); 0 without one.
  std::size_t receivedBytes() const { return receiving_ ? receiving_->filled : 0; }
  // The part of the reserved memory the process holds in RAM: the pages touched so far (for
  // tests); 0 without one.
  std::size_t receiveBufferResidentBytes() const;

 private:
  enum class Phase { idle, connecting, handshaking, ready, ended };
  // Which readiness an operation waits for.
  enum class Wait { none, readable, writable };

  void begin();
  void finishConnect();
  void beginHandshake();
  void handshake();
  void onEvents(std::uint32_t events);
  void pump();
  void schedulePump();
  bool writeStep();
  bool readStep();
  void updateEvents();
  void fail(NetConnectionState::Kind kind, NetError error);
  void report(NetConnectionState state);
  NetError sslError(int result, const char* what);
  Wait waitFor(int sslError) const;

  MainLoop& loop_;
  UniqueFd fd_;
  SocketAddress peer_;
  std::shared_ptr<const TlsContext> context_;
  TcpOptions options_;
  SslPtr ssl_;
  BIO* bio_ = nullptr;  // the socket BIO, owned by ssl_
  // The server side's judge of what comes before TLS is up; shared with the
  // BIO's read check.
  std::shared_ptr<TlsHelloGuard> helloGuard_;
  MainLoop::Handle watch_;
  std::uint32_t watchedEvents_ = 0;
  Phase phase_ = Phase::idle;
  bool started_ = false;
  Wait handshakeWait_ = Wait::none;
  std::function<void(NetConnectionState)> stateHandler_;

  struct PendingSend {
    std::string bytes;
    std::size_t offset = 0;
    std::function<void(std::optional<NetError>)> done;
    Wait wait = Wait::none;
  };
  struct PendingReceive {
    std::size_t count = 0;
    ByteBuffer data;  // grows without zero-filling: the bytes go straight in
    std::size_t filled = 0;
    std::function<void(NetReceiveResult)> done;
    Wait wait = Wait::none;
  };
  std::optional<PendingSend> sending_;
  std::optional<PendingReceive> receiving_;
  // Once the read side has ended, later receives complete at once.
  bool readEnded_ = false;
  std::optional<NetError> readError_;
  std::optional<NetError> writeError_;
  // Counts reads that returned bytes or ended, to see progress.
  std::uint64_t readProgress_ = 0;
  // Plaintext read in the current turn; a receive that reached the share
  // yields and goes on in a posted turn.
  std::size_t readThisTurn_ = 0;
  // Receives completed in the current turn, bounded the same way.
  std::size_t receivesThisTurn_ = 0;
  bool readYielded_ = false;
  bool inPump_ = false;
  bool pumpAgain_ = false;
  bool pumpScheduled_ = false;
};

}  // namespace kiv
