/*
 * Runs one length-prefixed message connection over pre-shared-key TLS, from the handshake to a
 * single final close. Once the transport is ready, it checks the negotiated encryption and the
 * peer's address, then loops through header, body, message and next header. A server becomes
 * connected when the peer's hello arrives, a client once its own hello is queued; from then on a
 * timer probes the peer. Outgoing messages share one queue, plus one replaceable cursor slot, with
 * a single send in flight. Callbacks may close the channel, so the code checks closed_ again after
 * calling them where it goes on.
 */
#include "transport/SecureChannel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/net/TlsStream.h"
#include "protocol/KivFraming.h"
#include "protocol/KivPeerAddress.h"
#include "protocol/KivProtocolError.h"
#include "transport/NetworkErrorClassifiers.h"

namespace kiv {
namespace {

constexpr const char* kTimedOut =
    "Secure pairing timed out. Check the computer and your network connection.";
constexpr const char* kNetworkChanged = "The network changed. Reconnecting to your saved computer.";
constexpr const char* kNotAccepting =
    "The computer is not accepting a connection. Your pairing stays saved.";
constexpr const char* kConnectionFailed =
    "Secure connection failed. Check the pairing code, computer, and network "
    "connection.";
constexpr const char* kUnsupportedState = "The connection entered an unsupported state.";
constexpr const char* kNotNegotiated =
    "The peer did not negotiate Pivra\u2019s authenticated encryption.";
constexpr const char* kStoppedResponding =
    "The paired device stopped responding. Reconnect before continuing.";
constexpr const char* kCannotKeepUp =
    "The connection couldn\u2019t keep up with input. Reconnect before "
    "continuing.";
constexpr const char* kIncomplete = "The peer sent an incomplete Pivra message.";
constexpr const char* kNotIdentified = "The peer did not identify a compatible Pivra client.";
constexpr const char* kNoIndependentCursor =
    "The client did not negotiate independent cursor input.";
constexpr const char* kNoHandoff = "The client did not negotiate session handoff.";
constexpr const char* kNoReceipts = "The client did not negotiate frame receipts.";
constexpr const char* kReservedForMac = "The client sent a message reserved for the computer.";
constexpr const char* kReservedForPhone = "The computer sent a message reserved for the iPhone.";
constexpr const char* kMacNotNegotiated =
    "The computer sent a message the iPhone did not negotiate.";

// The fixed size of the first read of a message; receivedHeader turns these bytes into the length
// of the second read.
constexpr std::size_t kHeaderLength = 4;

// The few message facts the channel needs, in one place.
namespace messages {

// The accessors in this group dereference what get returns without a test, so the caller must have
// checked the message's kind first.
KivClientInfo helloInfo(const KivMessage& message) {
  return message.get<KivMessage::Hello>()->clientInfo;
}
Uuid cursorStreamID(const KivMessage& message) {
  return message.get<KivMessage::Cursor>()->state.streamID;
}
// The cursor stream a status announces: only while streaming and not in the
// middle of a viewport change.
std::optional<Uuid> advertisedCursorStream(const KivMessage& message) {
  const KivHostStatus& status = message.get<KivMessage::Status>()->status;
  // An unset updatingViewport counts as not updating. A status with streaming true and
  // updatingViewport true announces no stream, even if it carries a cursor stream ID.
  if (status.streaming && status.updatingViewport != true) return status.cursorStreamID;
  return std::nullopt;
}
std::uint64_t number(const KivMessage& message) {
  if (auto* ping = message.get<KivMessage::Ping>()) return ping->value;
  return message.get<KivMessage::Pong>()->value;
}
bool isTrackedOrAbsoluteMove(const KivMessage& message) {
  return requiredCapability(message) == KivCapability::separateCursor;
}
bool offersHevc(const KivClientInfo& hello) {
  return offersCapability(hello, KivCapability::hevc);
}
KivMessage ping(std::uint64_t value) {
  return KivMessage{KivMessage::Ping{value}};
}
KivMessage pong(std::uint64_t value) {
  return KivMessage{KivMessage::Pong{value}};
}
KivMessage hello(const KivClientInfo& info) {
  return KivMessage{KivMessage::Hello{info}};
}

}  // namespace messages

void complete(const SecureChannel::Completion& completion, bool ok) {
  if (completion) completion(ok);
}

// Calls an owner's callback through a copy: the callback may replace or clear
// the field it was called from.
template <typename Callback, typename... Args>
void notify(const Callback& callback, Args&&... args) {
  if (!callback) return;
  Callback copy = callback;
  copy(std::forward<Args>(args)...);
}

std::string errorText(const std::exception& error) {
  return error.what();
}

}  // namespace

SecureChannel::Parameters SecureChannel::makeParameters(std::span<const std::uint8_t> key,
                                                        bool /*allowsCellular*/) {
  // A key of the wrong length is refused before a TLS context is made. The caller gets an
  // exception because there is no channel yet that could report a failed state.
  if (key.size() != kTlsPskKeyLength) throw KivProtocolException(KivProtocolError::invalidPairing);
  return Parameters{TlsContext::makePsk(TlsRole::server, key), TcpOptions{}};
}

SecureChannel::Parameters SecureChannel::makeClientParameters(std::span<const std::uint8_t> key) {
  if (key.size() != kTlsPskKeyLength) throw KivProtocolException(KivProtocolError::invalidPairing);
  return Parameters{TlsContext::makePsk(TlsRole::client, key), TcpOptions{}};
}

std::shared_ptr<SecureChannel> SecureChannel::make(MainLoop& loop, NetConnection connection,
                                                   Role role) {
  // Not make_shared: the channel's memory goes with its last owner rather than
  // with the last weak reference, so a use after an owner let go is caught by
  // AddressSanitizer instead of reading a destroyed object that is still mapped.
  return std::shared_ptr<SecureChannel>(
      new SecureChannel(Key{}, loop, std::move(connection), std::move(role)));
}

std::shared_ptr<SecureChannel> SecureChannel::accepted(MainLoop& loop, UniqueFd fd,
                                                       SocketAddress peer,
                                                       const Parameters& parameters) {
  auto stream = TlsStream::accepted(loop, std::move(fd), peer, parameters.tls, parameters.tcp);
  return make(loop, TlsStream::port(std::move(stream)), Role::server());
}

std::shared_ptr<SecureChannel> SecureChannel::connectTo(MainLoop& loop, SocketAddress remote,
                                                        const Parameters& parameters,
                                                        KivClientInfo hello) {
  auto stream = TlsStream::connecting(loop, remote, parameters.tls, parameters.tcp);
  return make(loop, TlsStream::port(std::move(stream)), Role::client(std::move(hello)));
}

SecureChannel::SecureChannel(Key, MainLoop& loop, NetConnection connection, Role role)
    : loop_(loop),
      id_(Uuid::random()),
      connection_(std::move(connection)),
      role_(std::move(role)) {}

SecureChannel::~SecureChannel() {
  // Teardown: no completion runs and no callback is called.
  if (connection_.setStateHandler) connection_.setStateHandler(nullptr);
  // A closed channel has cancelled its connection already. Otherwise the handler is removed before
  // the cancel, so that a cancelled state cannot be reported to an object being destroyed.
  if (!closed_ && connection_.cancel) connection_.cancel();
}

// ---------------------------------------------------------------------------
// Set-up

void SecureChannel::start() {
  // Makes a second start do nothing, and also a start after close, because closing leaves a final
  // state rather than idle.
  if (state_.kind != KivConnectionState::Kind::idle) return;
  auto keepAlive = weak_from_this().lock();  // onState may let go of the channel
  state_ = KivConnectionState::connecting();
  notify(onState, state_);
  // The owner may have closed the channel from onState; going on would start a connection that was
  // just cancelled.
  if (closed_) return;
  // The connection belongs to the channel and holds this handler, so a strong capture would form a
  // cycle and keep both alive.
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  connection_.setStateHandler([weak](NetConnectionState state) {
    if (auto self = weak.lock()) self->handleConnectionState(state);
  });
  connection_.start();
  // This limit covers more than TLS: a server stays short of connected until the hello arrives, so
  // a peer that finishes the handshake and then says nothing is dropped as well.
  handshakeTimeout_ = loop_.after(kHandshakeTimeoutSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->state_.kind != KivConnectionState::Kind::connected && !self->closed_) {
      self->close(KivConnectionState::failed(kTimedOut));
    }
  });
}

void SecureChannel::handleConnectionState(const NetConnectionState& state) {
  if (closed_) return;
  using Kind = NetConnectionState::Kind;
  switch (state.kind) {
    case Kind::preparing:
      return;
    case Kind::waiting:
      // The same report means different things by phase. After TLS is up it means the path was
      // lost, which ends the channel. Before that, a missing network is passed to the owner and
      // the channel stays open, still bounded by the handshake timer; another error, or none,
      // counts as a refusal.
      if (tlsReady_) {
        close(KivConnectionState::failed(kNetworkChanged));
      } else if (state.error && isNetworkUnavailable(*state.error)) {
        notify(onWaiting);
      } else {
        close(KivConnectionState::failed(kNotAccepting));
      }
      return;
    case Kind::failed:
      close(KivConnectionState::failed(kConnectionFailed));
      return;
    case Kind::cancelled:
      close(KivConnectionState::disconnected());
      return;
    case Kind::ready:
      handleReady();
      return;
  }
  close(KivConnectionState::failed(kUnsupportedState));
}

void SecureChannel::handleReady() {
  auto metadata = connection_.tlsMetadata ? connection_.tlsMetadata() : std::nullopt;
  // Version, cipher suite and application protocol must all match, and absent metadata counts as a
  // mismatch.
  if (!metadata || metadata->protocolVersion != kTlsVersion12 ||
      metadata->cipherSuite != kTlsPskAes128GcmSha256 || metadata->alpn != kTlsAlpn) {
    close(KivConnectionState::failed(kNotNegotiated));
    return;
  }
  auto endpoint = [this]() -> std::optional<KivEndpoint> {
    auto address = connection_.remoteAddress ? connection_.remoteAddress() : std::nullopt;
    if (!address) return std::nullopt;
    return KivEndpoint::fromSocketAddress(address->get(), address->length);
  };
  // Judged before tlsReady_ is set, and enqueue refuses until then, so a peer turned down here is
  // neither sent a message nor read from.
  if (!isPrivateEndpoint(endpoint())) {
    close(KivConnectionState::failed(std::string(description(KivProtocolError::nonLocalAddress))));
    return;
  }
  tlsReady_ = true;
  isTailscalePeer_ = isTailscaleEndpoint(endpoint());
  notify(onSecured, shared_from_this());
  if (closed_) return;

  if (!role_.isServer()) {
    // Calls enqueue directly because send refuses until the state is connected. That same refusal
    // keeps the hello first in the queue: whatever the owner sends from onState lines up behind
    // it.
    if (!enqueue(messages::hello(*role_.ownHello), nullptr)) return;
    handshakeTimeout_.cancel();
    state_ = KivConnectionState::connected();
    startLiveness();
    notify(onState, state_);
  }
  // Two read chains would take headers and bodies from each other, so the chain is started once.
  // The inner test is needed because onState may just have closed the channel.
  if (!receiveStarted_) {
    receiveStarted_ = true;
    if (tlsReady_ && !closed_) requestHeader();
  }
}

void SecureChannel::setState(KivConnectionState state) {
  state_ = std::move(state);
  if (state_.kind == KivConnectionState::Kind::connected) startLiveness();
  notify(onState, state_);
}

// ---------------------------------------------------------------------------
// Sending

bool SecureChannel::send(const KivMessage& message, Completion completion) {
  // Closing may make an owner let go of the channel; it lives until this returns.
  auto keepAlive = weak_from_this().lock();
  if (state_.kind == KivConnectionState::Kind::connected && !closed_) {
    // The timer looks once a second; checking here too keeps a message from being queued in
    // between for a peer that is already past its deadline.
    if (liveness_ && liveness_->overdue(loop_.uptime())) {
      close(KivConnectionState::failed(kStoppedResponding));
      complete(completion, false);
      return false;
    }
    return enqueue(message, std::move(completion));
  }
  complete(completion, false);
  return false;
}

// Returns true when the message was taken. A refusal completes with false and leaves the channel
// open, while a failed encoding or a full queue completes with false and closes it.
bool SecureChannel::enqueue(const KivMessage& message, Completion completion) {
  // Holds the completion by reference, so it may be used only until the completion is moved into a
  // queue entry.
  auto refuse = [&completion] {
    complete(completion, false);
    return false;
  };
  if (!tlsReady_ || closed_) return refuse();

  using Case = KivMessageKind;
  const Case kind = message.kind();
  // Stays null on a client and on a server that has no hello yet. The kinds that test it below are
  // therefore refused in both cases.
  const KivClientInfo* hello = role_.isServer() && clientInfo_ ? &*clientInfo_ : nullptr;
  switch (kind) {
    case Case::frame:
      // At most one frame of either kind is in the channel, from queueing until its send
      // completes, so frames cannot pile up on a slow link. onFrameWritable tells the owner when
      // the next one fits.
      if (framePending_) return refuse();
      break;
    case Case::videoFrame: {
      bool hevc = hello && messages::offersHevc(*hello);
      if (framePending_ || !hevc) return refuse();
      break;
    }
    case Case::sessionState:
      if (!hello || hello->sessionHandoff != true) return refuse();
      break;
    case Case::cursorShape:
      if (!hello || hello->cursorShapes != true) return refuse();
      break;
    default:
      break;
  }

  std::string bytes;
  // Encoding comes before the counters and the queue are touched, so a message that cannot be
  // encoded leaves no half-made entry behind.
  try {
    bytes = encodeWireMessage(message);
  } catch (const std::exception& error) {
    complete(completion, false);
    close(KivConnectionState::failed(errorText(error)));
    return false;
  }

  if (kind == Case::cursor) {
    const Uuid streamID = messages::cursorStreamID(message);
    // The update must belong to the stream named by the latest queued status. One for an earlier
    // stream, or one sent before any status, is refused.
    if (!hello || hello->separateCursor != true || !advertisedCursorStreamID_ ||
        *advertisedCursorStreamID_ != streamID)
      return refuse();
    // The new update replaces the waiting one, so the old bytes are taken off before the new ones
    // count: with 500 bytes queued, 80 of them the old update, a new one of 90 gives 510.
    std::size_t replaced = pendingCursor_ ? pendingCursor_->bytes.size() : 0;
    std::size_t total = queuedBytes_ - replaced + bytes.size();
    // One entry is left free for the cursor slot. Over the limit the update is merely refused,
    // unlike the ordinary messages below, where a full queue closes the channel.
    if (outgoing_.size() > kMaxQueuedEntries - 1 || total > kMaxQueuedBytes) return refuse();
    // The new update and the byte count are in place before the old completion runs, because that
    // callback may send again or close the channel.
    std::optional<PendingSend> old = std::move(pendingCursor_);
    pendingCursor_ = PendingSend{std::move(bytes), false, streamID, std::move(completion)};
    queuedBytes_ = total;
    if (old) {
      complete(old->completion, false);
      // That completion closed the channel, which settled this update too.
      if (closed_) return false;
    }
    sendNext();
    return true;
  }

  if (kind == Case::status) {
    // Takes effect when the status is queued, not when it is sent. A waiting update for stream A
    // is dropped if the status names stream B or none, so it cannot go out after the status that
    // ended its stream.
    advertisedCursorStreamID_ = messages::advertisedCursorStream(message);
    if (pendingCursor_ && pendingCursor_->cursorStreamID != advertisedCursorStreamID_) {
      PendingSend dropped = std::move(*pendingCursor_);
      pendingCursor_.reset();
      queuedBytes_ -= dropped.bytes.size();
      complete(dropped.completion, false);
      // That completion may have closed the channel: nothing more goes in.
      if (closed_) return refuse();
    }
  }

  // The entry in flight is not counted here, but its bytes stay in queuedBytes_ until
  // sendCompleted takes them off.
  std::size_t entries = outgoing_.size() + (pendingCursor_ ? 1 : 0);
  if (entries + 1 > kMaxQueuedEntries || queuedBytes_ + bytes.size() > kMaxQueuedBytes) {
    complete(completion, false);
    close(KivConnectionState::failed(kCannotKeepUp));
    return false;
  }
  bool isFrame = kind == Case::frame || kind == Case::videoFrame;
  if (isFrame) {
    framePending_ = true;
    lastFrameWireBytes_ = static_cast<std::int64_t>(bytes.size());
  }
  queuedBytes_ += bytes.size();
  outgoing_.push_back(PendingSend{std::move(bytes), isFrame, std::nullopt, std::move(completion)});
  sendNext();
  return true;
}

void SecureChannel::sendNext() {
  // One send at a time: calls made meanwhile return, and sendCompleted calls again for the next
  // entry.
  if (closed_ || sending_) return;
  std::optional<PendingSend> next;
  bool onlyFramesWait = std::all_of(outgoing_.begin(), outgoing_.end(),
                                    [](const PendingSend& entry) { return entry.isFrame; });
  // The cursor may overtake frames but not other messages, and not twice in a row while a frame
  // waits. With a frame queued and cursor updates arriving steadily, the order is cursor, frame,
  // cursor. If a ping is queued as well, the queue goes first.
  if (pendingCursor_ && (outgoing_.empty() || (!lastSentWasCursor_ && onlyFramesWait))) {
    next = std::move(pendingCursor_);
    // Moving out of an optional leaves it engaged, so this reset is what empties the slot.
    pendingCursor_.reset();
  } else if (!outgoing_.empty()) {
    next = std::move(outgoing_.front());
    outgoing_.pop_front();
  } else {
    return;
  }
  // Just cursor entries carry a stream ID, so its presence marks them.
  lastSentWasCursor_ = next->cursorStreamID.has_value();
  // The bytes move on to the network layer; the entry keeps their count.
  std::string bytes = std::move(next->bytes);
  // Size and entry are stored before the bytes are handed over, because sendCompleted needs both
  // and ignores a completion that finds no entry in flight.
  sendingSize_ = bytes.size();
  sending_ = std::move(next);
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  connection_.send(std::move(bytes), [weak](std::optional<NetError> error) {
    if (auto self = weak.lock()) self->sendCompleted(std::move(error));
  });
}

void SecureChannel::sendCompleted(std::optional<NetError> error) {
  if (closed_ || !sending_) return;
  // The entry is taken out and the counters are corrected before its completion runs, so that the
  // callback may queue the next message, even a frame. It also keeps close from completing this
  // entry a second time.
  PendingSend entry = std::move(*sending_);
  sending_.reset();
  queuedBytes_ -= sendingSize_;
  sendingSize_ = 0;
  if (entry.isFrame) framePending_ = false;
  if (!error) {
    complete(entry.completion, true);
    sendNext();
    // Comes after sendNext, so messages that were already waiting get their turn before the owner
    // supplies another frame.
    if (entry.isFrame && !closed_) notify(onFrameWritable);
    return;
  }
  complete(entry.completion, false);
  close(KivConnectionState::failed("Sending failed: " + error->description));
}

void SecureChannel::close(KivConnectionState finalState) {
  if (closed_) return;
  // An owner may let go of the channel from onState, a completion or
  // onTerminated; it lives until this returns.
  auto keepAlive = weak_from_this().lock();
  // Set before anything else happens, so a close called again from one of the callbacks below
  // returns at once and the first final state stands.
  closed_ = true;
  tlsReady_ = false;
  livenessTask_.cancel();
  liveness_.reset();
  handshakeTimeout_.cancel();
  if (connection_.setStateHandler) connection_.setStateHandler(nullptr);
  if (connection_.cancel) connection_.cancel();

  // The completions are collected first and the queues emptied before any of them runs. A callback
  // that tries to send then meets a closed, empty channel instead of a list being walked.
  std::vector<Completion> waiting;
  for (auto& entry : outgoing_) waiting.push_back(std::move(entry.completion));
  if (pendingCursor_) waiting.push_back(std::move(pendingCursor_->completion));
  if (sending_) waiting.push_back(std::move(sending_->completion));
  outgoing_.clear();
  pendingCursor_.reset();
  sending_.reset();
  queuedBytes_ = 0;
  framePending_ = false;
  advertisedCursorStreamID_.reset();
  lastSentWasCursor_ = false;

  // Owners see the final state first, then the failed completions, then the end, so a completion
  // that looks at the state already finds the reason.
  setState(std::move(finalState));
  for (auto& completion : waiting) complete(completion, false);
  notify(onTerminated, Uuid(id_));
}

bool SecureChannel::awaitingHello() const {
  return role_.isServer() && !clientInfo_;
}

void SecureChannel::settlePeerEnd() {
  // An idle channel has not started its connection, so there is nothing to read, and the call is
  // optional in the connection. The channel is held through it because an end that is found may
  // lead to close.
  if (closed_ || state_.kind == KivConnectionState::Kind::idle || !connection_.readPendingEnd) {
    return;
  }
  auto keepAlive = weak_from_this().lock();
  connection_.readPendingEnd();
}

// ---------------------------------------------------------------------------
// Receiving

void SecureChannel::requestHeader() {
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  connection_.receive(kHeaderLength, [weak](NetReceiveResult result) {
    auto self = weak.lock();
    if (self && !self->closed_) self->receivedHeader(std::move(result));
  });
}

void SecureChannel::receivedHeader(NetReceiveResult result) {
  if (result.error) {
    close(KivConnectionState::failed("Connection interrupted: " + result.error->description));
    return;
  }
  // An end that falls between two messages is an ordinary goodbye and gives disconnected, not
  // failed. No data without an end is treated as an invalid message.
  if (result.endOfStream && result.data.empty()) {
    close(KivConnectionState::disconnected());
    return;
  }
  if (result.data.empty()) {
    close(KivConnectionState::failed(std::string(description(KivProtocolError::invalidMessage))));
    return;
  }
  std::size_t length = 0;
  try {
    length = decodeWireLength(result.data);
  } catch (const std::exception& error) {
    close(KivConnectionState::failed(errorText(error)));
    return;
  }
  if (closed_) return;
  if (awaitingHello() && length > kMaxHelloBodyBytes) {
    // Only a hello may come first, and no hello is this large: judged before
    // a byte of the body is read or parsed.
    close(KivConnectionState::failed(kNotIdentified));
    return;
  }
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  // The announced length travels with the callback so that receivedBody can tell a whole body from
  // one cut short by the end of the stream.
  connection_.receive(length, [weak, length](NetReceiveResult body) {
    auto self = weak.lock();
    if (self && !self->closed_) self->receivedBody(length, std::move(body));
  });
}

void SecureChannel::receivedBody(std::size_t length, NetReceiveResult result) {
  if (result.error) {
    close(KivConnectionState::failed("Connection interrupted: " + result.error->description));
    return;
  }
  if (result.data.size() != length) {
    close(KivConnectionState::failed(kIncomplete));
    return;
  }
  if (awaitingHello() && result.data.front() == kVideoBodyMarker) {
    close(KivConnectionState::failed(kNotIdentified));  // a video frame is never a hello
    return;
  }
  // Read in place: the body's buffer leaves room after it for the parser.
  std::optional<KivMessage> message;
  try {
    message = decodeWireBody(result.data, jsonReader_);
  } catch (const std::exception& error) {
    // The parser may have grown before it gave up, so its buffers are released on this path as
    // well.
    releaseLargeReader();
    close(KivConnectionState::failed(errorText(error)));
    return;
  }
  // The message holds its own values: the body's buffer goes before it is
  // handled, and what the parser grew for a large body right after.
  result.data.release();
  releaseLargeReader();
  handleMessage(std::move(*message));
  // Looked at after the message is handled, so a last message that arrives together with the
  // peer's end still reaches the owner. The next header is requested only now, which keeps
  // messages in order, one at a time.
  if (result.endOfStream) {
    close(KivConnectionState::disconnected());
  } else if (tlsReady_ && !closed_) {
    requestHeader();
  }
}

void SecureChannel::releaseLargeReader() {
  // A reader within the retained size keeps its buffers for the next message.
  if (jsonReader_.capacity() <= json::JsonReader::kRetainedCapacity) return;
  // In a turn of its own: giving back tens of megabytes of parser buffers
  // costs time of its own, and the turn that decoded the body has had its share.
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) self->jsonReader_.shrink();
  });
}

// ---------------------------------------------------------------------------
// Admission and liveness

void SecureChannel::handleMessage(KivMessage message) {
  if (closed_) return;
  // Being overdue counts even though the peer has just spoken: a pong that arrives after the
  // deadline does not revive the connection.
  if (liveness_ && liveness_->overdue(loop_.uptime())) {
    close(KivConnectionState::failed(kStoppedResponding));
    return;
  }
  using Case = KivMessageKind;
  const Case kind = message.kind();
  if (role_.isServer()) {
    if (!clientInfo_) {
      if (kind != Case::hello) {
        close(KivConnectionState::failed(kNotIdentified));
        return;
      }
      // Kept for the channel's life: it decides which kinds enqueue will send and which ones
      // admitServerMessage lets in. The hello itself is not passed to onMessage; the owner learns
      // of it through onState and then onAuthenticated.
      clientInfo_ = messages::helloInfo(message);
      handshakeTimeout_.cancel();
      state_ = KivConnectionState::connected();
      startLiveness();
      notify(onState, state_);
      if (closed_) return;
      notify(onAuthenticated, shared_from_this());
      return;
    }
    if (!admitServerMessage(message)) return;
  } else if (!admitClientMessage(message)) {
    return;
  }

  // A ping is answered here and goes no further, while a pong is noted by the monitor and then
  // also passed to onMessage.
  if (kind == Case::ping) {
    send(messages::pong(messages::number(message)));
    return;
  }
  if (kind == Case::pong && liveness_) {
    liveness_->answer(messages::number(message), loop_.uptime());
  }
  notify(onMessage, message);
}

// Works as a list of admitted kinds: one not named here falls to the default and closes the
// channel, so a new phone message must be added before it can arrive.
bool SecureChannel::admitServerMessage(const KivMessage& message) {
  using Case = KivMessageKind;
  const KivClientInfo& hello = *clientInfo_;
  const char* refusal = nullptr;
  switch (message.kind()) {
    case Case::input:
      // Depends on the single input, not on the kind: an input that needs the separate cursor is
      // refused if the hello did not offer it, and other inputs pass.
      if (messages::isTrackedOrAbsoluteMove(message) && hello.separateCursor != true)
        refusal = kNoIndependentCursor;
      break;
    case Case::takeOverSession:
      if (hello.sessionHandoff != true) refusal = kNoHandoff;
      break;
    case Case::frameReceipt:
    case Case::requestKeyFrame:
      // Tests that the hello has a codec list at all, not what the list contains.
      if (!hello.videoCodecs) refusal = kNoReceipts;
      break;
    case Case::viewport:
    case Case::selectDisplay:
    case Case::textRequest:
    case Case::keyRequest:
    case Case::requestAppCatalog:
    case Case::requestAppIcon:
    case Case::ping:
    case Case::pong:
    case Case::setPivraOnly:
    case Case::macAction:
      break;
    default:  // a second hello and every case the computer sends
      refusal = kReservedForMac;
      break;
  }
  if (refusal) {
    close(KivConnectionState::failed(refusal));
    return false;
  }
  return true;
}

// The counterpart for the client, measured against its own hello: the computer may send an
// optional kind only if this side offered it.
bool SecureChannel::admitClientMessage(const KivMessage& message) {
  using Case = KivMessageKind;
  const KivClientInfo& own = *role_.ownHello;
  const char* refusal = nullptr;
  switch (message.kind()) {
    case Case::cursor:
      if (own.separateCursor != true) refusal = kMacNotNegotiated;
      break;
    case Case::videoFrame: {
      if (!messages::offersHevc(own)) refusal = kMacNotNegotiated;
      break;
    }
    case Case::sessionState:
      if (own.sessionHandoff != true) refusal = kMacNotNegotiated;
      break;
    case Case::cursorShape:
      if (own.cursorShapes != true) refusal = kMacNotNegotiated;
      break;
    case Case::frame:
    case Case::status:
    case Case::dictationStatus:
    case Case::textResult:
    case Case::keyResult:
    case Case::appCatalog:
    case Case::appIcon:
    case Case::ping:
    case Case::pong:
      break;
    default:  // every case the phone sends
      refusal = kReservedForPhone;
      break;
  }
  if (refusal) {
    close(KivConnectionState::failed(refusal));
    return false;
  }
  return true;
}

void SecureChannel::startLiveness() {
  // An existing timer makes a repeated call harmless: it neither doubles the ticks nor resets the
  // monitor's clock.
  if (livenessTask_) return;
  liveness_ = KivLivenessMonitor::start(loop_.uptime());
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  livenessTask_ = loop_.every(1.0, [weak] {
    if (auto self = weak.lock()) self->livenessTick();
  });
}

void SecureChannel::livenessTick() {
  if (closed_ || !liveness_) return;
  double now = loop_.uptime();
  // While a probe is unanswered no second one is sent; the tick only watches the deadline. A
  // missed deadline is thus noticed at the next tick, or sooner by a send or an arriving message.
  if (liveness_->pending) {
    if (liveness_->overdue(now)) close(KivConnectionState::failed(kStoppedResponding));
    return;
  }
  // The probe's number goes out in the ping, and the peer's pong brings it back to the monitor
  // through handleMessage.
  if (auto probe = liveness_->probeDue(now)) {
    if (state_.kind == KivConnectionState::Kind::connected && !closed_) {
      send(messages::ping(*probe));
    }
  }
}

}  // namespace kiv
