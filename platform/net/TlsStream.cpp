#include "platform/net/TlsStream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "platform/net/GracefulClose.h"
#include "platform/net/SocketBio.h"
#include "platform/net/TlsHelloGuard.h"

namespace kiv {
namespace {

// The most plaintext one TLS record carries: one read returns at most this.
constexpr std::size_t kMaxRecordBytes = 16'384;

// A peer that left before its handshake completed and sent more than one
// turn's worth first: not worth working through.
constexpr const char* kLeftDuringHandshake = "The peer left before the TLS handshake completed.";

}  // namespace

std::shared_ptr<TlsStream> TlsStream::accepted(MainLoop& loop, UniqueFd fd, SocketAddress peer,
                                               std::shared_ptr<const TlsContext> context,
                                               TcpOptions options) {
  return std::make_shared<TlsStream>(Key{}, loop, std::move(fd), peer, std::move(context), options);
}

std::shared_ptr<TlsStream> TlsStream::connecting(MainLoop& loop, SocketAddress remote,
                                                 std::shared_ptr<const TlsContext> context,
                                                 TcpOptions options) {
  return std::make_shared<TlsStream>(Key{}, loop, UniqueFd(), remote, std::move(context), options);
}

NetConnection TlsStream::port(std::shared_ptr<TlsStream> stream) {
  NetConnection port;
  port.setStateHandler = [stream](std::function<void(NetConnectionState)> handler) {
    stream->setStateHandler(std::move(handler));
  };
  port.start = [stream] { stream->start(); };
  port.cancel = [stream] { stream->cancel(); };
  port.send = [stream](std::string bytes, std::function<void(std::optional<NetError>)> done) {
    stream->send(std::move(bytes), std::move(done));
  };
  port.receive = [stream](std::size_t count, std::function<void(NetReceiveResult)> done) {
    stream->receive(count, std::move(done));
  };
  port.readPendingEnd = [stream] { stream->readPendingEnd(); };
  port.tlsMetadata = [stream] { return stream->tlsMetadata(); };
  port.remoteAddress = [stream] { return stream->remoteAddress(); };
  return port;
}

TlsStream::TlsStream(Key, MainLoop& loop, UniqueFd fd, SocketAddress peer,
                     std::shared_ptr<const TlsContext> context, TcpOptions options)
    : loop_(loop),
      fd_(std::move(fd)),
      peer_(peer),
      context_(std::move(context)),
      options_(options) {
  if (!context_) throw std::invalid_argument("TlsStream needs a TLS context");
}

TlsStream::~TlsStream() {
  // Not cancelled: an abortive close, nothing more is owed to anyone.
  watch_.cancel();
}

void TlsStream::setStateHandler(std::function<void(NetConnectionState)> handler) {
  stateHandler_ = std::move(handler);
}

void TlsStream::start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<TlsStream> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) self->begin();
  });
}

void TlsStream::begin() {
  if (phase_ != Phase::idle) return;  // cancelled before the loop came round
  report({NetConnectionState::Kind::preparing, std::nullopt});
  if (phase_ != Phase::idle) return;
  if (fd_) {
    int flags = fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      fail(NetConnectionState::Kind::failed, NetError::posix(errno));
      return;
    }
    if (auto error = applyTcpOptions(fd_.get(), options_)) {
      fail(NetConnectionState::Kind::failed, *error);
      return;
    }
    beginHandshake();
    return;
  }
  fd_.reset(::socket(peer_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_) {
    fail(NetConnectionState::Kind::waiting, NetError::posix(errno));
    return;
  }
  if (auto error = applyTcpOptions(fd_.get(), options_)) {
    fail(NetConnectionState::Kind::failed, *error);
    return;
  }
  if (::connect(fd_.get(), peer_.get(), peer_.length) == 0) {
    beginHandshake();
    return;
  }
  if (errno != EINPROGRESS) {
    fail(NetConnectionState::Kind::waiting, NetError::posix(errno));
    return;
  }
  phase_ = Phase::connecting;
  std::weak_ptr<TlsStream> weak = weak_from_this();
  watchedEvents_ = EPOLLOUT;
  watch_ = loop_.watch(fd_.get(), EPOLLOUT, [weak](std::uint32_t events) {
    if (auto self = weak.lock()) self->onEvents(events);
  });
}

void TlsStream::finishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == EINPROGRESS) return;
  if (error != 0) {
    // Nobody accepts at that address (refused, unreachable): the connection
    // cannot go on for now.
    fail(NetConnectionState::Kind::waiting, NetError::posix(error));
    return;
  }
  beginHandshake();
}

void TlsStream::beginHandshake() {
  ssl_.reset(SSL_new(context_->get()));
  BIO* bio = ssl_ ? newNoSignalSocketBio(fd_.get()) : nullptr;
  if (bio == nullptr) {
    fail(NetConnectionState::Kind::failed, NetError::tlsFromQueue("TLS session setup failed"));
    return;
  }
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, for both directions
  bio_ = bio;
  if (context_->role() == TlsRole::server) {
    SSL_set_accept_state(ssl_.get());
    // What the peer sends is judged before TLS parses a byte of it. The BIO's
    // check holds the guard too: it goes with the session, whoever drops it.
    auto guard = std::make_shared<TlsHelloGuard>();
    helloGuard_ = guard;
    setSocketBioReadCheck(bio, [guard](std::span<const std::uint8_t> bytes) {
      return guard->feed(bytes) == TlsHelloGuard::Verdict::fine;
    });
  } else {
    SSL_set_connect_state(ssl_.get());
  }
  phase_ = Phase::handshaking;
  if (!watch_) {
    std::weak_ptr<TlsStream> weak = weak_from_this();
    watchedEvents_ = EPOLLIN;
    watch_ = loop_.watch(fd_.get(), EPOLLIN, [weak](std::uint32_t events) {
      if (auto self = weak.lock()) self->onEvents(events);
    });
  }
  handshake();
}

void TlsStream::handshake() {
  // One turn's share: TLS takes what it can of it, and the rest of what the
  // peer sent waits in the socket, reported again by the level-triggered watch.
  setSocketBioReadBudget(bio_, kHandshakeBytesPerTurn);
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    setSocketBioReadBudget(bio_, kUnboundedBioReads);
    setSocketBioReadCheck(bio_, nullptr);
    helloGuard_.reset();
    phase_ = Phase::ready;
    handshakeWait_ = Wait::none;
    updateEvents();
    report({NetConnectionState::Kind::ready, std::nullopt});
    if (phase_ == Phase::ready) pump();
    return;
  }
  int code = SSL_get_error(ssl_.get(), result);
  if (helloGuard_ && helloGuard_->verdict() != TlsHelloGuard::Verdict::fine) {
    ERR_clear_error();  // TLS's own account of the refused read says nothing more
    const std::string refusal(helloGuard_->description());
    fail(NetConnectionState::Kind::failed, NetError{NetError::Domain::tls, 0, refusal});
    return;
  }
  handshakeWait_ = waitFor(code);
  if (handshakeWait_ == Wait::none) {
    fail(NetConnectionState::Kind::failed, sslError(result, "TLS handshake failed"));
    return;
  }
  updateEvents();
}

TlsStream::Wait TlsStream::waitFor(int sslError) const {
  if (sslError == SSL_ERROR_WANT_READ) return Wait::readable;
  if (sslError == SSL_ERROR_WANT_WRITE) return Wait::writable;
  return Wait::none;
}

NetError TlsStream::sslError(int result, const char* what) {
  int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_SYSCALL) {
    int saved = errno;
    if (ERR_peek_error() == 0) {
      if (saved != 0) return NetError::posix(saved);
      return NetError::posix(ECONNRESET);
    }
  }
  if (code == SSL_ERROR_ZERO_RETURN) {
    return NetError{NetError::Domain::tls, 0, "The peer closed the TLS session"};
  }
  return NetError::tlsFromQueue(what);
}

void TlsStream::onEvents(std::uint32_t events) {
  switch (phase_) {
    case Phase::connecting:
      finishConnect();
      return;
    case Phase::handshaking:
      handshake();
      return;
    case Phase::ready: {
      bool wanted = (sending_ && sending_->wait != Wait::none) ||
                    (receiving_ && receiving_->wait != Wait::none);
      if (!wanted && (events & (EPOLLERR | EPOLLHUP))) {
        // Nothing waits on the socket: stop hearing a hang-up that would be
        // reported again and again. The next operation meets it directly.
        watch_.cancel();
        watchedEvents_ = 0;
        return;
      }
      if (sending_) sending_->wait = Wait::none;
      if (receiving_) receiving_->wait = Wait::none;
      readThisTurn_ = 0;
      receivesThisTurn_ = 0;
      pump();
      return;
    }
    case Phase::idle:
    case Phase::ended:
      return;
  }
}

void TlsStream::cancel() {
  if (phase_ == Phase::ended) return;
  bool tlsUp = phase_ == Phase::ready;
  phase_ = Phase::ended;
  sending_.reset();
  receiving_.reset();
  watch_.cancel();
  watchedEvents_ = 0;
  bio_ = nullptr;
  helloGuard_.reset();
  if (tlsUp) {
    closeGracefully(loop_, std::move(fd_), std::move(ssl_), tlsUp);
  } else {
    // Nothing of ours is owed to a peer whose TLS never came up: close at once,
    // so connections that never finish their handshake hold no descriptor.
    ssl_.reset();
    fd_.reset();
  }
  context_.reset();  // the pairing key is not kept for a connection that has ended
  std::weak_ptr<TlsStream> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) self->report({NetConnectionState::Kind::cancelled, std::nullopt});
  });
}

void TlsStream::fail(NetConnectionState::Kind kind, NetError error) {
  phase_ = Phase::ended;
  watch_.cancel();
  watchedEvents_ = 0;
  bio_ = nullptr;
  helloGuard_.reset();
  ssl_.reset();
  fd_.reset();
  context_.reset();
  report({kind, std::move(error)});
}

void TlsStream::report(NetConnectionState state) {
  if (!stateHandler_) return;
  auto handler = stateHandler_;  // the handler may replace itself
  handler(std::move(state));
}

void TlsStream::send(std::string bytes, std::function<void(std::optional<NetError>)> done) {
  if (sending_) throw std::logic_error("TlsStream: one send at a time");
  sending_ = PendingSend{std::move(bytes), 0, std::move(done), Wait::none};
  schedulePump();
}

void TlsStream::receive(std::size_t count, std::function<void(NetReceiveResult)> done) {
  if (receiving_) throw std::logic_error("TlsStream: one receive at a time");
  PendingReceive request;
  request.count = count;
  request.done = std::move(done);
  // Reserved once from the count (which the caller has checked against its
  // limit): what arrives is read in place, never moved. The pages are touched
  // only as bytes arrive, so a peer that announces much and sends little
  // makes the process hold little.
  request.data.reserve(count);
  // Asked from a completion while pumping: when OpenSSL holds nothing more, the
  // socket has just been read, so wait for the loop to report it readable
  // rather than spend a read that would most likely find nothing.
  if (inPump_ && ssl_ && !SSL_has_pending(ssl_.get()) && !readEnded_ && !readError_) {
    request.wait = Wait::readable;
  }
  receiving_ = std::move(request);
  schedulePump();
}

void TlsStream::readPendingEnd() {
  if (!fd_ || inPump_) return;
  const bool beforeTls = (phase_ == Phase::idle && started_) || phase_ == Phase::handshaking;
  if (!beforeTls && phase_ != Phase::ready) return;
  pollfd ready{fd_.get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  auto keepAlive = shared_from_this();  // a completion may drop the last owner
  // Before TLS is up, the handshake goes as far as one turn's share of what
  // the peer sent before its end: it fails on the end, or completes (a phone's
  // whole part of the handshake is far smaller than a share).
  if (phase_ == Phase::idle) {
    begin();
  } else if (phase_ == Phase::handshaking) {
    handshake();
  }
  if (phase_ == Phase::handshaking && fd_) {
    // It left with more unread than a phone ever sends: not worth the rest.
    fail(NetConnectionState::Kind::failed,
         NetError{NetError::Domain::tls, 0, kLeftDuringHandshake});
    return;
  }
  // Read on while each round gets somewhere, up to one turn's share: every
  // round takes at least one record out of the socket buffer or ends the
  // stream. What lies beyond the share is read in later turns.
  readThisTurn_ = 0;
  receivesThisTurn_ = 0;
  for (;;) {
    if (phase_ != Phase::ready || !receiving_ || readEnded_ || readError_) return;
    if (readThisTurn_ >= kReadBytesPerTurn || receivesThisTurn_ >= kReceivesPerTurn) return;
    const std::uint64_t before = readProgress_;
    receiving_->wait = Wait::none;
    pump();
    if (readProgress_ == before) return;
  }
}

void TlsStream::schedulePump() {
  if (inPump_) {
    pumpAgain_ = true;
    return;
  }
  if (pumpScheduled_ || phase_ == Phase::ended) return;
  pumpScheduled_ = true;
  std::weak_ptr<TlsStream> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) {
      self->pumpScheduled_ = false;
      self->readThisTurn_ = 0;  // a turn of its own
      self->receivesThisTurn_ = 0;
      self->pump();
    }
  });
}

void TlsStream::pump() {
  if (phase_ != Phase::ready) return;
  if (inPump_) {
    pumpAgain_ = true;
    return;
  }
  auto keepAlive = shared_from_this();  // a completion may drop the last owner
  inPump_ = true;
  do {
    pumpAgain_ = false;
    if (phase_ == Phase::ready && writeStep()) pumpAgain_ = true;
    if (phase_ == Phase::ready && readStep()) pumpAgain_ = true;
  } while (pumpAgain_ && phase_ == Phase::ready);
  inPump_ = false;
  updateEvents();
  if (readYielded_) {
    // The receive has had this turn's share; the next share comes in a turn
    // of its own. Posted rather than left to the watch: OpenSSL may already
    // hold the bytes, which the socket would never report.
    readYielded_ = false;
    schedulePump();
  }
}

// Returns true when a send completed (its completion may have queued more).
bool TlsStream::writeStep() {
  if (!sending_ || sending_->wait != Wait::none) return false;
  PendingSend& send = *sending_;
  std::optional<NetError> error = writeError_;
  while (!error && send.offset < send.bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(send.bytes.size() - send.offset, INT_MAX);
    ERR_clear_error();
    errno = 0;
    int result = SSL_write(ssl_.get(), send.bytes.data() + send.offset, static_cast<int>(chunk));
    if (result > 0) {
      send.offset += static_cast<std::size_t>(result);
      continue;
    }
    int code = SSL_get_error(ssl_.get(), result);
    send.wait = waitFor(code);
    if (send.wait != Wait::none) return false;
    error = sslError(result, "TLS write failed");
    writeError_ = error;
  }
  auto done = std::move(send.done);
  sending_.reset();
  if (done) done(error);
  return true;
}

// Returns true when a receive completed.
bool TlsStream::readStep() {
  if (!receiving_ || receiving_->wait != Wait::none) return false;
  if (receivesThisTurn_ >= kReceivesPerTurn) {
    readYielded_ = true;
    return false;
  }
  PendingReceive& request = *receiving_;
  bool ended = readEnded_;
  std::optional<NetError> error = readError_;
  while (!ended && !error && request.filled < request.count) {
    if (readThisTurn_ >= kReadBytesPerTurn) {
      readYielded_ = true;
      return false;
    }
    const std::size_t chunk = std::min(
        {request.count - request.filled, kMaxRecordBytes, kReadBytesPerTurn - readThisTurn_});
    request.data.resize(request.filled + chunk);  // within the reserved room; not zero-filled
    ERR_clear_error();
    errno = 0;
    int result =
        SSL_read(ssl_.get(), request.data.data() + request.filled, static_cast<int>(chunk));
    if (result > 0) {
      request.filled += static_cast<std::size_t>(result);
      readThisTurn_ += static_cast<std::size_t>(result);
      ++readProgress_;
      continue;
    }
    int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_ZERO_RETURN ||
        (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
      ended = readEnded_ = true;
      ++readProgress_;
      break;
    }
    request.wait = waitFor(code);
    if (request.wait != Wait::none) return false;
    error = sslError(result, "TLS read failed");
    readError_ = error;
  }
  NetReceiveResult result;
  request.data.resize(request.filled);
  result.data = std::move(request.data);
  result.endOfStream = ended && !error;
  result.error = error;
  auto done = std::move(request.done);
  receiving_.reset();
  ++receivesThisTurn_;
  if (done) done(std::move(result));
  return true;
}

void TlsStream::updateEvents() {
  if (phase_ == Phase::ended || !fd_) return;
  std::uint32_t events = 0;
  auto add = [&events](Wait wait) {
    if (wait == Wait::readable) events |= EPOLLIN;
    if (wait == Wait::writable) events |= EPOLLOUT;
  };
  if (phase_ == Phase::handshaking) add(handshakeWait_);
  if (sending_) add(sending_->wait);
  if (receiving_) add(receiving_->wait);
  if (events != 0 && !watch_) {
    std::weak_ptr<TlsStream> weak = weak_from_this();
    watchedEvents_ = events;
    watch_ = loop_.watch(fd_.get(), events, [weak](std::uint32_t ready) {
      if (auto self = weak.lock()) self->onEvents(ready);
    });
    return;
  }
  if (watch_ && events != watchedEvents_) {
    watchedEvents_ = events;
    watch_.setEvents(events);
  }
}

std::optional<TlsMetadata> TlsStream::tlsMetadata() const {
  if (phase_ != Phase::ready || !ssl_) return std::nullopt;
  TlsMetadata metadata;
  metadata.protocolVersion = static_cast<std::uint16_t>(SSL_version(ssl_.get()));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get())) {
    metadata.cipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpnLength);
  if (alpn != nullptr) metadata.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  return metadata;
}

std::size_t TlsStream::receiveBufferResidentBytes() const {
  if (!receiving_ || receiving_->data.capacity() == 0) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(receiving_->data.data()) & ~(page - 1);
  const auto end =
      reinterpret_cast<std::uintptr_t>(receiving_->data.data()) + receiving_->data.capacity();
  const std::size_t pages = (end - begin + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char flags : resident) count += flags & 1;
  return count * page;
}

std::optional<SocketAddress> TlsStream::remoteAddress() const {
  if (peer_.length == 0) return std::nullopt;
  return peer_;
}

}  // namespace kiv
