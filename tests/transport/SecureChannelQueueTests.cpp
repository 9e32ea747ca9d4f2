// The channel's set-up checks, send queue, receive loop, admission and
// liveness, over the simulated connection and the virtual clock.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "SecureChannelTestSupport.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/SimulatedConnection.h"
#include "protocol/KivProtocolError.h"
#include "transport/KivLivenessMonitor.h"
#include "transport/NetworkErrorClassifiers.h"
#include "transport/SecureChannel.h"

namespace kiv {
namespace {

using namespace channeltest;
using Kind = KivConnectionState::Kind;

// Expected when a message no longer fits the send queue, whether the entry count or the byte total
// is what overflows.
const std::string kKeepUp =
    "The connection couldn\u2019t keep up with input. Reconnect before continuing.";
// Expected when a liveness probe passes its deadline unanswered, whether the periodic check, a
// send or a received message is what notices it.
const std::string kStopped = "The paired device stopped responding. Reconnect before continuing.";
// Expected for absent TLS metadata and for a wrong version, suite or ALPN alike, so this text does
// not tell which of those checks refused the peer.
const std::string kNotNegotiated =
    "The peer did not negotiate Pivra\u2019s authenticated encryption.";

// A simulated connection whose TLS negotiated what the channel expects, from
// `remoteHost`, and a channel over it in `role`.
struct SimulatedPair {
  // The test drives the connection from this end: it reports states, feeds bytes and completes
  // sends. The channel is handed just the port() taken from it.
  std::shared_ptr<SimulatedConnection> sim;
  std::shared_ptr<SecureChannel> channel;
};
// Metadata and remote address are in place before the channel is made, and nothing is started
// here. The caller installs its callbacks first, then calls start() and reports ready, so no early
// state change is missed.
SimulatedPair makeSimulatedPair(MainLoop& loop, const std::string& remoteHost,
                                std::uint16_t remotePort,
                                SecureChannel::Role role = SecureChannel::Role::server()) {
  auto sim = SimulatedConnection::make(loop);
  sim->metadata = TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
  sim->remote = SocketAddress::numeric(remoteHost, remotePort);
  auto channel = SecureChannel::make(loop, sim->port(), std::move(role));
  return {sim, channel};
}

// Holds one server channel over a simulated connection and records what its callbacks report.
// Completions, state changes and termination share the one `events` list, which is what lets the
// tests check their order relative to each other. Time moves only when a test advances the loop,
// so deadlines can be hit exactly.
class SimulatedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = makeSimulatedPair(loop, "192.168.1.5", 50123);
    sim = pair.sim;
    channel = pair.channel;
    // A failure is logged as "failed" and any other state as "state", so a close by disconnected()
    // shows up as "state" in the expected lists.
    channel->onState = [this](const KivConnectionState& state) {
      states.push_back(state);
      events.push_back(state.kind == Kind::failed ? "failed" : "state");
    };
    channel->onMessage = [this](const KivMessage& message) {
      delivered.push_back(message.kind());
      if (auto* p = message.get<KivMessage::Pong>()) deliveredPongs.push_back(p->value);
    };
    channel->onFrameWritable = [this] { ++frameWritable; };
    channel->onTerminated = [this](const Uuid& id) {
      EXPECT_EQ(id, channel->id());
      events.push_back("terminated");
    };
  }

  // Leaves the channel with TLS up and no hello received, still connecting. `events` is cleared
  // but `states` is not, so the connecting state stays counted there.
  void startReady() {
    channel->start();
    sim->report({NetConnectionState::Kind::ready, std::nullopt});
    loop.runUntilIdle();
    events.clear();
  }
  // Feeding only makes the bytes available; the loop has to run before the channel has read and
  // handled them.
  void receive(const KivMessage& message) {
    sim->feed(wire(message));
    loop.runUntilIdle();
  }
  // Takes the channel through the hello, whose capabilities decide what it will later send and
  // accept. The ASSERT leaves only this helper when it fails, not the test that called it.
  // Clearing `events` at the end means later expectations list just what happens after the hello.
  void connect(KivClientInfo hello = fullHello()) {
    startReady();
    receive(helloMessage(hello));
    ASSERT_EQ(channel->state().kind, Kind::connected);
    events.clear();
  }
  // Logs the outcome under a name. A completion that ran twice would appear twice, so comparing
  // the whole list also proves that each one ran once.
  SecureChannel::Completion track(std::string name) {
    return [this, name](bool ok) { events.push_back(name + (ok ? ":true" : ":false")); };
  }
  // Every message handed to the network, in order.
  std::vector<KivMessageKind> handedOver() const {
    // Completed sends come first and the ones still in flight after them, because a send moves
    // from `inFlight` to `written` when it completes. Together they give the hand-over order even
    // while one send is pending.
    std::vector<KivMessageKind> kinds;
    for (const auto& bytes : sim->written) kinds.push_back(unwireString(bytes).kind());
    for (const auto& bytes : sim->inFlight) kinds.push_back(unwireString(bytes).kind());
    return kinds;
  }
  static KivMessage unwireString(const std::string& frame) {
    return unwire(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
  // Finishes the send in flight, then runs the loop so that the channel can run the completion and
  // hand over its next message.
  void completeSend() {
    sim->completeSend();
    loop.runUntilIdle();
  }
  std::string failure() const { return channel->state().failureMessage; }

  // Declared before the connection and the channel that were made with it, so it is destroyed
  // after those two members.
  MainLoop loop{MainLoop::Mode::virtualTime};
  std::shared_ptr<SimulatedConnection> sim;
  std::shared_ptr<SecureChannel> channel;
  std::vector<KivConnectionState> states;
  std::vector<KivMessageKind> delivered;
  std::vector<std::uint64_t> deliveredPongs;
  std::vector<std::string> events;
  int frameWritable = 0;
};

// ---------------------------------------------------------------------------
// Set-up

TEST_F(SimulatedChannel, StartRunsOnceAndHelloMakesItConnected) {
  channel->start();
  // The second call must do nothing: the connection is started once and no second connecting state
  // is reported.
  channel->start();
  EXPECT_EQ(sim->startCount, 1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], KivConnectionState::connecting());

  sim->report({NetConnectionState::Kind::ready, std::nullopt});
  loop.runUntilIdle();
  // The first read asks for the 4-byte length field alone. The body is requested later, once its
  // length has been checked.
  EXPECT_EQ(sim->receiveRequested(), 4u);
  EXPECT_EQ(channel->state(), KivConnectionState::connecting());

  bool authenticated = false;
  channel->onAuthenticated = [&](const std::shared_ptr<SecureChannel>& c) {
    // The callback has to pass on this same channel, not merely fire.
    authenticated = c == channel;
  };
  receive(helloMessage(fullHello()));
  EXPECT_EQ(channel->state(), KivConnectionState::connected());
  EXPECT_TRUE(authenticated);
  EXPECT_EQ(channel->clientInfo(), fullHello());
  EXPECT_TRUE(delivered.empty()) << "the hello goes no further";
}

// One connection set-up and its outcome. `tailscale` is compared only for accepted rows, since a
// refused row ends at its failure text.
struct ReadyCase {
  const char* what;
  std::optional<TlsMetadata> metadata;
  std::optional<std::string> host;
  std::string failure;  // empty: accepted
  bool tailscale = false;
};

TEST_F(SimulatedChannel, ReadyChecksVersionSuiteProtocolAndPeerAddress) {
  const TlsMetadata good{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
  const std::string nonLocal(description(KivProtocolError::nonLocalAddress));
  const std::vector<ReadyCase> cases = {
      {"private LAN peer", good, "192.168.1.5", ""},
      {"loopback peer", good, "127.0.0.1", ""},
      {"IPv6 link-local peer", good, "fe80::1", ""},
      {"Tailscale IPv4 peer", good, "100.100.1.1", "", true},
      {"Tailscale IPv4 peer on a dual-stack socket", good, "::ffff:100.100.1.1", "", true},
      {"Tailscale IPv6 peer", good, "fd7a:115c:a1e0::5", "", true},
      {"no TLS metadata", std::nullopt, "192.168.1.5", kNotNegotiated},
      {"TLS 1.3", TlsMetadata{0x0304, 0x1301, "kiv-v1"}, "192.168.1.5", kNotNegotiated},
      {"another suite", TlsMetadata{kTlsVersion12, 0x00A9, "kiv-v1"}, "192.168.1.5",
       kNotNegotiated},
      {"no ALPN agreed", TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, ""}, "192.168.1.5",
       kNotNegotiated},
      {"public peer", good, "8.8.8.8", nonLocal},
      {"public peer on a dual-stack socket", good, "::ffff:8.8.8.8", nonLocal},
      {"global IPv6 peer", good, "2001:db8::1", nonLocal},
      {"no remote address", good, std::nullopt, nonLocal},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // A loop, connection and channel of its own for each row, so no timer or state carries over
    // from the row before.
    MainLoop rowLoop(MainLoop::Mode::virtualTime);
    auto rowSim = SimulatedConnection::make(rowLoop);
    rowSim->metadata = row.metadata;
    // Without a host the remote address stays unset, and the channel must treat an unknown peer as
    // non-local rather than let it through.
    if (row.host) rowSim->remote = SocketAddress::numeric(*row.host, 50000);
    auto rowChannel = SecureChannel::make(rowLoop, rowSim->port(), SecureChannel::Role::server());
    rowChannel->start();
    rowSim->report({NetConnectionState::Kind::ready, std::nullopt});
    rowLoop.runUntilIdle();
    if (row.failure.empty()) {
      EXPECT_FALSE(rowChannel->closed());
      EXPECT_EQ(rowSim->receiveRequested(), 4u);
      EXPECT_EQ(rowChannel->isTailscalePeer(), row.tailscale);
    } else {
      EXPECT_EQ(rowChannel->state(), KivConnectionState::failed(row.failure));
      EXPECT_FALSE(rowSim->receiveRequested().has_value()) << "nothing is read";
      EXPECT_EQ(rowSim->cancelCount, 1);
    }
    // Ends the accepted rows. On a refused row the channel has already failed, and a further close
    // changes nothing.
    rowChannel->close(KivConnectionState::disconnected());
  }
}

// The expected outcome is picked in order: `disconnected` first, then `failure`. With neither set,
// the channel must stay open and report that it is waiting.
struct ConnectionStateCase {
  const char* what;
  bool afterReady;
  NetConnectionState::Kind kind;
  int errnum;                          // 0: no error
  std::optional<std::string> failure;  // nothing: stays open
  bool disconnected = false;
};

// What a waiting state means depends on the error and on whether TLS is up. ENETUNREACH before TLS
// is waited out, but after TLS the same error ends the channel with the network-changed text.
// ECONNREFUSED ends it even before TLS, because waiting is allowed for an unavailable network and
// not for a computer that refuses.
TEST_F(SimulatedChannel, ConnectionStatesMapToTheirCloseTexts) {
  using NK = NetConnectionState::Kind;
  const std::vector<ConnectionStateCase> cases = {
      {"waiting for the network before TLS", false, NK::waiting, ENETUNREACH, std::nullopt},
      {"waiting on a refusal before TLS", false, NK::waiting, ECONNREFUSED,
       "The computer is not accepting a connection. Your pairing stays saved."},
      {"waiting after TLS, even for the network", true, NK::waiting, ENETUNREACH,
       "The network changed. Reconnecting to your saved computer."},
      {"failed", false, NK::failed, ECONNRESET,
       "Secure connection failed. Check the pairing code, computer, and network connection."},
      {"cancelled from outside", true, NK::cancelled, 0, std::nullopt, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    MainLoop rowLoop(MainLoop::Mode::virtualTime);
    auto [rowSim, rowChannel] = makeSimulatedPair(rowLoop, "10.0.0.2", 50000);
    int waiting = 0;
    rowChannel->onWaiting = [&] { ++waiting; };
    rowChannel->start();
    // The loop does not run between this report and the next, so the channel must handle the two
    // in the order they were reported.
    if (row.afterReady) rowSim->report({NK::ready, std::nullopt});
    NetConnectionState reported{row.kind, std::nullopt};
    if (row.errnum != 0) reported.error = NetError::posix(row.errnum);
    rowSim->report(reported);
    rowLoop.runUntilIdle();
    if (row.disconnected) {
      EXPECT_EQ(rowChannel->state(), KivConnectionState::disconnected());
    } else if (row.failure) {
      EXPECT_EQ(rowChannel->state(), KivConnectionState::failed(*row.failure));
    } else {
      EXPECT_FALSE(rowChannel->closed());
      EXPECT_EQ(waiting, 1);
      // Waiting does not suspend the set-up time-out. No virtual time has passed since start(), so
      // advancing 15 s lands on the limit and the channel fails with the pairing text.
      rowLoop.advance(15);
      EXPECT_EQ(rowChannel->state().failureMessage,
                "Secure pairing timed out. Check the computer and your network connection.");
    }
    rowChannel->close(KivConnectionState::disconnected());
  }
}

// Closing detaches the state handler, so an error the connection reports afterwards cannot turn a
// clean disconnect into a failure.
TEST_F(SimulatedChannel, StateReportedAfterCloseIsIgnored) {
  startReady();
  channel->close(KivConnectionState::disconnected());
  EXPECT_FALSE(sim->hasStateHandler()) << "the handler is removed before the cancel";
  sim->report({NetConnectionState::Kind::failed, NetError::posix(ECONNRESET)});
  loop.runUntilIdle();
  EXPECT_EQ(channel->state(), KivConnectionState::disconnected());
  // The two are connecting and disconnected; a third would mean that the late failure got through.
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(SimulatedChannel, HelloMustComeWithinFifteenSeconds) {
  startReady();
  loop.advance(14.9);
  EXPECT_EQ(channel->state(), KivConnectionState::connecting());
  loop.advance(0.2);
  EXPECT_EQ(channel->state(),
            KivConnectionState::failed(
                "Secure pairing timed out. Check the computer and your network connection."));
}

TEST_F(SimulatedChannel, HelloJustInTimeCancelsTheTimeOut) {
  startReady();
  loop.advance(14.5);
  receive(helloMessage(plainHello()));
  sim->autoCompleteSends = true;
  // Moves to 15.5 s, past the moment the time-out would have fired had the hello at 14.5 s not
  // cancelled it.
  loop.advance(1);
  EXPECT_EQ(channel->state(), KivConnectionState::connected());
}

// Lengths 31 and 33 sit on either side of the one accepted, and 0 covers an empty key. The key is
// rejected while the parameters are built, before any connection exists.
TEST(SecureChannelParameters, KeyMustBeThirtyTwoBytes) {
  for (std::size_t size : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> key(size, 1);
    try {
      SecureChannel::makeParameters(key, false);
      // Reached only if makeParameters did not throw, which is the failure being looked for.
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const KivProtocolException& error) {
      EXPECT_EQ(error.error, KivProtocolError::invalidPairing);
    }
  }
  std::vector<std::uint8_t> key(32, 1);
  auto parameters = SecureChannel::makeParameters(key, false);
  ASSERT_NE(parameters.tls, nullptr);
  EXPECT_EQ(parameters.tls->role(), TlsRole::server);
  EXPECT_TRUE(parameters.tcp.noDelay);
  // With these values TCP itself gives up on an idle, dead peer after about 10 + 3 × 5 = 25 s. The
  // channel's own probes, tested further down, notice a silent peer sooner.
  EXPECT_EQ(parameters.tcp.keepAliveIdleSeconds, 10);
  EXPECT_EQ(parameters.tcp.keepAliveIntervalSeconds, 5);
  EXPECT_EQ(parameters.tcp.keepAliveProbeCount, 3);
}

// The three classifiers answer separate questions about one error. In this table the listener
// accepts whatever counts as unavailable for a connection, and also ECONNABORTED, ECONNRESET and
// ETIMEDOUT. Permission errors belong to the third classifier alone, and ECONNREFUSED and
// EADDRINUSE to none.
TEST(NetworkErrorClassifiers, AnswerOnlyForTheirErrors) {
  struct Row {
    int code;
    bool unavailable, listenerUnavailable, denied;
  };
  const Row rows[] = {
      {EADDRNOTAVAIL, true, true, false},  {ENETDOWN, true, true, false},
      {ENETUNREACH, true, true, false},    {ENOTCONN, true, true, false},
      {EHOSTUNREACH, true, true, false},   {ECONNABORTED, false, true, false},
      {ECONNRESET, false, true, false},    {ETIMEDOUT, false, true, false},
      {EPERM, false, false, true},         {EACCES, false, false, true},
      {ECONNREFUSED, false, false, false}, {EADDRINUSE, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    NetError error = NetError::posix(row.code);
    EXPECT_EQ(isNetworkUnavailable(error), row.unavailable);
    EXPECT_EQ(isListenerNetworkUnavailable(error), row.listenerUnavailable);
    EXPECT_EQ(isLocalNetworkDenied(error), row.denied);
  }
  // A DNS error counts as an unavailable network by its domain; its code is a resolver code, not
  // an errno value.
  NetError dns{NetError::Domain::dns, -2, "Name or service not known"};
  EXPECT_TRUE(isNetworkUnavailable(dns));
  EXPECT_TRUE(isListenerNetworkUnavailable(dns));
  // The code equals a POSIX one that would match, so this row passes only if the classifier looks
  // at the domain before the code.
  NetError tls{NetError::Domain::tls, ENETDOWN, "alert"};
  EXPECT_FALSE(isNetworkUnavailable(tls)) << "a TLS error is never a POSIX one";
}

// ---------------------------------------------------------------------------
// Send queue

TEST_F(SimulatedChannel, SendBeforeHelloIsRefused) {
  // TLS is up but no hello has arrived, so the peer's capabilities are still unknown. The send is
  // refused: it returns false, its completion gets false, and nothing is handed to the network or
  // queued for later.
  startReady();
  EXPECT_FALSE(channel->send(statusMessage(false, std::nullopt), track("status")));
  EXPECT_EQ(events, std::vector<std::string>{"status:false"});
  EXPECT_TRUE(sim->inFlight.empty());
  EXPECT_FALSE(channel->closed());
}

// A second frame is refused while one is still outstanding, rather than queued behind it. The
// refusal is not an error: the sender waits for onFrameWritable, which fires once the first frame
// is written, and may then send a newer one.
TEST_F(SimulatedChannel, OneFrameAtATime) {
  connect();
  const KivMessage frame = frameMessage();
  EXPECT_TRUE(channel->send(frame, track("first")));
  // The size counted is that of the whole message on the wire, not just the picture data.
  EXPECT_EQ(channel->lastFrameWireBytes(), static_cast<std::int64_t>(wire(frame).size()));
  EXPECT_FALSE(channel->send(frame, track("second")));
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(frameWritable, 0);
  completeSend();
  EXPECT_EQ(frameWritable, 1);
  // The refused frame's completion ran inside its send call, before the first frame was written,
  // which is why "second" comes first.
  EXPECT_EQ(events, (std::vector<std::string>{"second:false", "first:true"}));
  EXPECT_TRUE(channel->send(frame, track("third")));
}

// A message the client did not negotiate is dropped with a false result and the channel lives on.
// This differs from an invalid message, which closes it, so callers may offer these messages
// without checking the hello themselves.
TEST_F(SimulatedChannel, CapabilityGatesRefuseWithoutClosing) {
  connect(plainHello());
  EXPECT_FALSE(channel->send(KivMessage{KivMessage::VideoFrame{}}, track("video")));
  EXPECT_FALSE(channel->send(KivMessage{KivMessage::SessionState{}}, track("session")));
  EXPECT_FALSE(channel->send(KivMessage{KivMessage::CursorShape{}}, track("shape")));
  const Uuid stream = Uuid::random();
  // Announces the stream first, so that the missing capability is the one reason left for refusing
  // the cursor that follows.
  EXPECT_TRUE(channel->send(statusMessage(true, stream)));
  EXPECT_FALSE(channel->send(cursorMessage(stream), track("cursor")))
      << "no separateCursor in the hello";
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(events, (std::vector<std::string>{"video:false", "session:false", "shape:false",
                                              "cursor:false"}));
}

TEST_F(SimulatedChannel, InvalidMessageClosesTheChannel) {
  connect();
  KivMessage bad = statusMessage(false, std::nullopt);
  // Changes the status inside the finished message. A host name of blanks alone does not pass
  // validation when send() encodes it.
  std::get<KivMessage::Status>(bad.value).status.hostName = "   ";
  EXPECT_FALSE(channel->send(bad, track("bad")));
  EXPECT_EQ(channel->state(),
            KivConnectionState::failed(std::string(description(KivProtocolError::invalidMessage))));
  // The sender hears about its own message before the state changes, and termination comes last.
  EXPECT_EQ(events, (std::vector<std::string>{"bad:false", "failed", "terminated"}));
}

// A cursor waiting to go out is replaced by a newer one instead of queuing behind it. send()
// returning true therefore means accepted, not written: cursor1 was accepted and still gets false
// once cursor2 takes its place.
TEST_F(SimulatedChannel, CursorUpdatesCoalesceIntoOneSlot) {
  connect();
  const Uuid stream = Uuid::random();
  ASSERT_TRUE(channel->send(statusMessage(true, stream), track("status")));  // in flight
  EXPECT_TRUE(channel->send(cursorMessage(stream, 1), track("cursor1")));
  EXPECT_TRUE(channel->send(cursorMessage(stream, 2), track("cursor2")));
  // The stream id differs from the one the last status announced, so this update is refused and
  // cursor2 keeps the slot.
  EXPECT_FALSE(channel->send(cursorMessage(Uuid::random(), 3), track("otherStream")));
  completeSend();
  completeSend();
  // The first two outcomes were settled during the send calls. The other two came one per
  // completeSend: the status first, then the cursor that had waited behind it.
  EXPECT_EQ(events, (std::vector<std::string>{"cursor1:false", "otherStream:false", "status:true",
                                              "cursor2:true"}));
  ASSERT_EQ(sim->written.size(), 2u);
  // The surviving update is the second one, carrying the newer acknowledged move.
  EXPECT_EQ(unwireString(sim->written[1]).get<KivMessage::Cursor>()->state.acknowledgedMove, 2u);
}

// Cursor updates are allowed only while the last status sent describes a running stream. The rule
// follows the status as it is queued, not as it is written: no send completes in this test, yet
// every status takes effect at once.
TEST_F(SimulatedChannel, StatusWithoutStreamDropsThePendingCursor) {
  connect();
  const Uuid stream = Uuid::random();
  ASSERT_TRUE(channel->send(statusMessage(true, stream)));  // in flight
  ASSERT_TRUE(channel->send(cursorMessage(stream), track("cursor")));
  // The third argument makes a status that still names the stream but suspends cursor updates. The
  // pending cursor is dropped during this call, and its completion gets false.
  EXPECT_TRUE(channel->send(statusMessage(true, stream, true), track("updating")));
  EXPECT_EQ(events, (std::vector<std::string>{"cursor:false"}));
  EXPECT_FALSE(channel->send(cursorMessage(stream), track("refused")));
  EXPECT_TRUE(channel->send(statusMessage(false, stream)));
  EXPECT_FALSE(channel->send(cursorMessage(stream), track("stillRefused")));
  // A plain running status for the same stream lifts the refusal again.
  EXPECT_TRUE(channel->send(statusMessage(true, stream)));
  EXPECT_TRUE(channel->send(cursorMessage(stream), track("again")));
  EXPECT_FALSE(channel->closed());
}

// A pending cursor may pass a queued frame, which is large and slow to write, but may not pass
// other messages. After one cursor has gone ahead the waiting frame gets its turn, so a steady
// flow of cursor updates cannot hold it back for good. The order is status, cursor 1, frame,
// cursor 2, although the frame was queued before cursor 1.
TEST_F(SimulatedChannel, CursorOvertakesFramesButNotOtherMessages) {
  connect();
  const Uuid stream = Uuid::random();
  ASSERT_TRUE(channel->send(statusMessage(true, stream)));  // in flight
  ASSERT_TRUE(channel->send(frameMessage()));
  ASSERT_TRUE(channel->send(cursorMessage(stream, 1)));
  completeSend();  // status written: the cursor goes before the frame
  ASSERT_TRUE(channel->send(cursorMessage(stream, 2)));
  completeSend();  // first cursor written: never two cursors in a row while a frame waits
  completeSend();  // frame written
  completeSend();  // second cursor
  EXPECT_EQ(handedOver(),
            (std::vector<KivMessageKind>{KivMessageKind::status, KivMessageKind::cursor,
                                         KivMessageKind::frame, KivMessageKind::cursor}));

  // The four sends above have completed and the queue is empty, so this pong goes straight to the
  // network. The second pong heads the queue, and the cursor must wait for it.
  ASSERT_TRUE(channel->send(pong(1)));  // in flight
  ASSERT_TRUE(channel->send(pong(2)));
  ASSERT_TRUE(channel->send(cursorMessage(stream, 3)));
  completeSend();
  completeSend();
  completeSend();
  EXPECT_EQ(handedOver().back(), KivMessageKind::cursor) << "the queue head went first";
}

// The entry in flight is not counted: one status in flight, 127 pongs and one more status make 128
// queued. What happens next depends on the message. A cursor update is dropped, since a later one
// replaces it anyway, while any other message that does not fit closes the channel.
TEST_F(SimulatedChannel, QueueHoldsAtMost128Entries) {
  connect();
  const Uuid stream = Uuid::random();
  ASSERT_TRUE(channel->send(statusMessage(true, stream)));  // in flight
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(channel->send(pong(i)));
  EXPECT_TRUE(channel->send(statusMessage(true, stream), track("128th")));
  EXPECT_FALSE(channel->send(cursorMessage(stream), track("cursor")))
      << "a cursor that does not fit is dropped";
  EXPECT_FALSE(channel->closed());
  EXPECT_FALSE(channel->send(pong(999), track("129th")));
  EXPECT_EQ(channel->state(), KivConnectionState::failed(kKeepUp));
  // Of the queued entries just the 128th is tracked. It is settled after the state change and
  // before termination, whereas the pongs were sent without a completion.
  EXPECT_EQ(events, (std::vector<std::string>{"cursor:false", "129th:false", "failed",
                                              "128th:false", "terminated"}))
      << "the refused message's completion runs before the close";
}

// A cursor shape whose PNG holds `bytes` bytes (the rules read only its header).
KivMessage bigCursorShape(std::size_t bytes) {
  std::vector<std::uint8_t> png(bytes, 0);
  const std::uint8_t header[29] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,
                                   0,    0x0D, 'I',  'H',  'D',  'R',  0,    0,    0, 32,
                                   0,    0,    0,    32,   8,    6,    0,    0,    0};
  std::copy(std::begin(header), std::end(header), png.begin());
  KivCursorShape shape;
  shape.id = 1;
  shape.png = Bytes(std::move(png));
  return KivMessage{KivMessage::CursorShape{shape}};
}

// The byte limit, unlike the entry limit, includes the message in flight, so `queued` starts at
// the frame's size. Shapes of 131,072 bytes fit into 8 MiB at most 64 times, so the byte limit is
// reached well before the 128-entry one.
TEST_F(SimulatedChannel, QueueHoldsAtMost8MiB) {
  connect();
  ASSERT_TRUE(channel->send(frameMessage(3'000'000)));  // in flight
  std::size_t queued = wire(frameMessage(3'000'000)).size();
  const KivMessage shape = bigCursorShape(131'072);
  const std::size_t shapeBytes = wire(shape).size();
  // Repeats the channel's own sum: a message that brings the total exactly to the limit still
  // fits, and the next one that would pass it is refused.
  while (queued + shapeBytes <= SecureChannel::kMaxQueuedBytes) {
    ASSERT_TRUE(channel->send(shape));
    queued += shapeBytes;
  }
  EXPECT_FALSE(channel->closed());
  EXPECT_FALSE(channel->send(shape, track("over")));
  EXPECT_EQ(channel->state(), KivConnectionState::failed(kKeepUp));
  EXPECT_EQ(events[0], "over:false");
}

// A close settles what is outstanding in a fixed order: the new state first, then the queue from
// its head, the pending cursor, the send in flight, and termination last. Owners can rely on
// hearing of no more completions for accepted messages after onTerminated.
TEST_F(SimulatedChannel, CloseSettlesEveryCompletionOnceInOrder) {
  connect();
  const Uuid stream = Uuid::random();
  ASSERT_TRUE(channel->send(statusMessage(true, stream), track("inFlight")));
  ASSERT_TRUE(channel->send(pong(1), track("queued1")));
  ASSERT_TRUE(channel->send(pong(2), track("queued2")));
  ASSERT_TRUE(channel->send(cursorMessage(stream), track("cursor")));
  channel->close(KivConnectionState::disconnected());
  // The first close decides the final state. This one must neither change it nor settle or cancel
  // anything again.
  channel->close(KivConnectionState::failed("again"));
  EXPECT_EQ(events, (std::vector<std::string>{"state", "queued1:false", "queued2:false",
                                              "cursor:false", "inFlight:false", "terminated"}));
  EXPECT_EQ(channel->state(), KivConnectionState::disconnected());
  EXPECT_EQ(sim->cancelCount, 1);
  // A send on a closed channel still runs its completion with false, so a caller waiting on it is
  // not left hanging.
  EXPECT_FALSE(channel->send(pong(3), track("afterClose")));
  EXPECT_EQ(events.back(), "afterClose:false");
}

TEST_F(SimulatedChannel, SendErrorFailsTheChannel) {
  connect();
  ASSERT_TRUE(channel->send(pong(1), track("pong")));
  sim->completeSend(NetError::posix(EPIPE));
  loop.runUntilIdle();
  EXPECT_EQ(channel->state(), KivConnectionState::failed("Sending failed: Broken pipe"));
  // Here the failed send is settled before the state change, while an ordinary close settles the
  // send in flight after it.
  EXPECT_EQ(events, (std::vector<std::string>{"pong:false", "failed", "terminated"}));
}

// ---------------------------------------------------------------------------
// Receive loop

struct ReceiveCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  bool endsStream;
  std::optional<NetError> error;
  KivConnectionState expected;
};

// A message is a 4-byte length, high byte first, and then that many bytes. An end of stream is a
// normal disconnect only between messages. Two bytes of a header give the invalid-message text,
// and 3 body bytes out of 5 announced give the incomplete-message text.
TEST_F(SimulatedChannel, StreamEndsAndBrokenFramesGiveTheirStates) {
  const std::string invalid(description(KivProtocolError::invalidMessage));
  // The row with {0, 0x40, 0, 1} announces 4,194,305 bytes, one more than 4 MiB. No body is fed,
  // so the refusal has to come from the header alone.
  const std::string oversized(description(KivProtocolError::oversizedMessage));
  const std::vector<ReceiveCase> cases = {
      {"end of stream between frames", {}, true, std::nullopt, KivConnectionState::disconnected()},
      {"end of stream inside a header",
       {0, 0},
       true,
       std::nullopt,
       KivConnectionState::failed(invalid)},
      {"body shorter than announced",
       {0, 0, 0, 5, '{', '}', '}'},
       true,
       std::nullopt,
       KivConnectionState::failed("The peer sent an incomplete Pivra message.")},
      {"zero length", {0, 0, 0, 0}, false, std::nullopt, KivConnectionState::failed(invalid)},
      {"length over 4 MiB",
       {0, 0x40, 0, 1},
       false,
       std::nullopt,
       KivConnectionState::failed(oversized)},
      {"body that is not JSON",
       {0, 0, 0, 3, 'a', 'b', 'c'},
       false,
       std::nullopt,
       KivConnectionState::failed(invalid)},
      {"receive error",
       {},
       false,
       NetError::posix(ECONNRESET),
       KivConnectionState::failed("Connection interrupted: Connection reset by peer")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    MainLoop rowLoop(MainLoop::Mode::virtualTime);
    auto [rowSim, rowChannel] = makeSimulatedPair(rowLoop, "10.0.0.2", 50000);
    rowChannel->start();
    rowSim->report({NetConnectionState::Kind::ready, std::nullopt});
    // Fed before the loop has run; the bytes wait in the connection until the channel asks for
    // them.
    rowSim->feed(wire(helloMessage(plainHello())));
    rowLoop.runUntilIdle();
    // Makes sure the state checked at the end results from the row's bytes and not from a failed
    // set-up.
    ASSERT_EQ(rowChannel->state(), KivConnectionState::connected());
    rowSim->feed(row.bytes);
    if (row.error) {
      rowSim->failReceive(*row.error);
    } else if (row.endsStream) {
      rowSim->endStream();
    }
    rowLoop.runUntilIdle();
    EXPECT_EQ(rowChannel->state(), row.expected);
  }
}

// The message and the end of stream are both waiting before the loop runs. The channel must
// deliver what arrived in full before it acts on the end.
TEST_F(SimulatedChannel, MessageBeforeTheEndOfStreamIsHandledFirst) {
  connect();
  sim->autoCompleteSends = true;
  std::vector<std::uint8_t> bytes = wire(pong(7));
  sim->feed(bytes);
  sim->endStream();
  loop.runUntilIdle();
  EXPECT_EQ(deliveredPongs, std::vector<std::uint64_t>{7});
  EXPECT_EQ(channel->state(), KivConnectionState::disconnected());
}

// ---------------------------------------------------------------------------
// Admission

struct AdmissionCase {
  const char* what;
  KivClientInfo hello;
  KivMessage message;
  std::string refusal;  // empty: admitted and delivered
};

// What the client may send depends on its hello. An optional flag that is absent counts the same
// as false. For `videoCodecs` it is the presence of the list that matters, not its contents: an
// empty list already admits receipts and key-frame requests. A refused message fails the channel,
// unlike an outgoing one that was not negotiated, which is just dropped.
TEST_F(SimulatedChannel, AdmissionFollowsTheHelloCapabilities) {
  const Uuid stream = Uuid::random();
  KivClientInfo emptyCodecs = plainHello();
  // Present but empty, unlike in the plain hello, where the field is absent.
  emptyCodecs.videoCodecs = std::vector<std::string>{};
  KivClientInfo cursorOnly = plainHello();
  cursorOnly.separateCursor = true;
  KivClientInfo handoff = plainHello();
  handoff.sessionHandoff = true;
  KivClientInfo falseCapabilities = plainHello();
  falseCapabilities.separateCursor = false;
  falseCapabilities.sessionHandoff = false;

  const KivMessage move{KivMessage::Input{KivInput{KivInput::Move{0.1, 0.1}}}};
  const KivMessage absolute{
      KivMessage::Input{KivInput{KivInput::MoveAbsolute{stream, 1, 0.5, 0.5}}}};
  const KivMessage tracked{KivMessage::Input{KivInput{KivInput::MoveTracked{stream, 1, 0.1, 0.1}}}};
  const KivMessage receipt{KivMessage::FrameReceipt{KivFrameReceipt{stream, 1}}};
  const KivMessage keyFrame{KivMessage::RequestKeyFrame{stream}};
  const KivMessage takeOver{KivMessage::TakeOverSession{stream}};
  const KivMessage selectDisplay{KivMessage::SelectDisplay{1}};

  const std::string noCursor = "The client did not negotiate independent cursor input.";
  const std::string noHandoff = "The client did not negotiate session handoff.";
  const std::string noReceipts = "The client did not negotiate frame receipts.";
  // Concerns the direction of a message, not its capabilities, so even the full hello does not
  // admit these. A second hello falls under the same rule.
  const std::string reserved = "The client sent a message reserved for the computer.";

  const std::vector<AdmissionCase> cases = {
      {"relative move needs nothing", plainHello(), move, ""},
      {"display selection needs nothing", plainHello(), selectDisplay, ""},
      {"pong is delivered", plainHello(), pong(5), ""},
      {"absolute move without separateCursor", plainHello(), absolute, noCursor},
      {"tracked move with separateCursor false", falseCapabilities, tracked, noCursor},
      {"absolute move with separateCursor", cursorOnly, absolute, ""},
      {"take-over without handoff", falseCapabilities, takeOver, noHandoff},
      {"take-over with handoff", handoff, takeOver, ""},
      {"receipt without videoCodecs", plainHello(), receipt, noReceipts},
      {"key-frame request without videoCodecs", plainHello(), keyFrame, noReceipts},
      {"receipt with empty videoCodecs", emptyCodecs, receipt, ""},
      {"key-frame request with empty videoCodecs", emptyCodecs, keyFrame, ""},
      {"second hello", fullHello(), helloMessage(fullHello()), reserved},
      {"status from the phone", fullHello(), statusMessage(false, std::nullopt), reserved},
      {"frame from the phone", fullHello(), frameMessage(), reserved},
      {"cursor from the phone", fullHello(), cursorMessage(stream), reserved},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    MainLoop rowLoop(MainLoop::Mode::virtualTime);
    auto [rowSim, rowChannel] = makeSimulatedPair(rowLoop, "10.0.0.2", 50000);
    std::vector<KivMessageKind> rowDelivered;
    rowChannel->onMessage = [&](const KivMessage& m) { rowDelivered.push_back(m.kind()); };
    rowChannel->start();
    rowSim->report({NetConnectionState::Kind::ready, std::nullopt});
    rowSim->feed(wire(helloMessage(row.hello)));
    rowLoop.runUntilIdle();
    ASSERT_EQ(rowChannel->state(), KivConnectionState::connected());
    rowSim->feed(wire(row.message));
    rowLoop.runUntilIdle();
    if (row.refusal.empty()) {
      EXPECT_FALSE(rowChannel->closed());
      // Exactly one delivery is expected, so the hello must not appear here either.
      EXPECT_EQ(rowDelivered, std::vector<KivMessageKind>{row.message.kind()});
    } else {
      EXPECT_EQ(rowChannel->state(), KivConnectionState::failed(row.refusal));
      EXPECT_TRUE(rowDelivered.empty());
    }
  }
}

TEST_F(SimulatedChannel, FirstMessageMustBeHello) {
  startReady();
  // A ping is otherwise answered by the channel itself. Before the hello it is not: it fails the
  // channel like any other first message.
  receive(ping(1));
  EXPECT_EQ(channel->state(),
            KivConnectionState::failed("The peer did not identify a compatible Pivra client."));
}

// Until the peer has identified itself the channel accepts bodies of up to 65,536 bytes. 4,194,304
// is within the general 4 MiB limit, so that row is stopped by the smaller one. The video row is
// short enough to be read, and is refused because of its marker byte.
TEST_F(SimulatedChannel, BeforeHelloOnlyASmallJsonBodyIsRead) {
  const std::string notIdentified = "The peer did not identify a compatible Pivra client.";
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> bodyRead;  // the body request, when one is made
  };
  // Writes the length high byte first, so 65,537 becomes 0, 1, 0, 1.
  auto header = [](std::uint32_t length) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  };
  // Length 6: the video marker, a 1-byte header length, the header.
  const std::vector<std::uint8_t> video = {0, 0, 0, 6, 0x01, 0, 0, 0, 1, '{'};
  const std::vector<Row> rows = {
      {"a 4 MiB body", header(4'194'304), std::nullopt},
      {"one byte over the hello limit", header(65'537), std::nullopt},
      {"a video frame body", video, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimulatedPair pair = makeSimulatedPair(loop, "192.168.1.5", 50123);
    pair.channel->start();
    pair.sim->report({NetConnectionState::Kind::ready, std::nullopt});
    loop.runUntilIdle();
    std::vector<std::size_t> requested;
    // The header goes in alone so that the next read request can be looked at. A request means
    // that the channel accepted the length and wants the body; none means that it failed on the
    // header.
    pair.sim->feed(std::vector<std::uint8_t>(row.bytes.begin(), row.bytes.begin() + 4));
    loop.runUntilIdle();
    if (auto count = pair.sim->receiveRequested()) requested.push_back(*count);
    if (row.bytes.size() > 4) {
      pair.sim->feed(std::vector<std::uint8_t>(row.bytes.begin() + 4, row.bytes.end()));
      loop.runUntilIdle();
    }
    EXPECT_EQ(pair.channel->state(), KivConnectionState::failed(notIdentified));
    if (row.bodyRead) {
      EXPECT_EQ(requested, std::vector<std::size_t>{*row.bodyRead});
    } else {
      EXPECT_TRUE(requested.empty()) << "no body is read";
    }
  }
  // A hello at the limit is read and admitted.
  startReady();
  std::string body = R"({"hello":{"_0":{"name":"x","version":1}}})";
  // Pads with spaces before the last brace, where JSON allows them. The body is 41 bytes long, so
  // 65,495 spaces bring it to exactly 65,536, the largest size still accepted.
  body.insert(body.size() - 1, std::string(65'536 - body.size(), ' '));
  std::vector<std::uint8_t> bytes = header(static_cast<std::uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  sim->feed(bytes);
  loop.runUntilIdle();
  EXPECT_EQ(channel->state(), KivConnectionState::connected());
}

TEST_F(SimulatedChannel, HelloOfAnotherVersionFailsWithItsSentence) {
  startReady();
  // The encoder validates, so the body is written by hand.
  std::string body = R"({"hello":{"_0":{"name":"x","version":2}}})";
  // The body is 41 bytes long, so its length fits the last byte of the field. A body of 256 bytes
  // or more would need the others too.
  std::vector<std::uint8_t> bytes = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
  bytes.insert(bytes.end(), body.begin(), body.end());
  sim->feed(bytes);
  loop.runUntilIdle();
  EXPECT_EQ(channel->state(), KivConnectionState::failed(
                                  std::string(description(KivProtocolError::unsupportedVersion))));
}

TEST_F(SimulatedChannel, WhatTheReaderGrewForALargeBodyGoesOnceItIsHandled) {
  connect();
  // A ping padded with spaces to 2 MiB: the reader grows for it, and gives
  // that back right after, not at the next message (which may be seconds away).
  std::string body = encodeWireMessage(ping(7)).substr(kWireLengthFieldBytes);
  // Trailing spaces are still valid JSON, so the ping is parsed as usual, but the reader has to
  // take in all 2,097,152 bytes.
  body.resize(2 * 1024 * 1024, ' ');
  sim->feed(framed(body));
  loop.runUntilIdle();
  // The pong shows that the large ping was really parsed, so the capacity checked next is that of
  // a reader that has done the work.
  ASSERT_EQ(sim->inFlight.size(), 1u);
  EXPECT_EQ(unwireString(sim->inFlight[0]).get<KivMessage::Pong>()->value, 7u);
  EXPECT_LE(channel->jsonReaderCapacity(), json::JsonReader::kRetainedCapacity);
  // Small messages keep the small buffers they grew.
  completeSend();
  receive(ping(8));
  const std::size_t small = channel->jsonReaderCapacity();
  EXPECT_GT(small, 0u);
  completeSend();
  receive(ping(9));
  // Ping 9 is encoded in as many bytes as ping 8, so the buffer can be reused as it is. A
  // different capacity would mean that it is given up and grown anew for small messages.
  EXPECT_EQ(channel->jsonReaderCapacity(), small);
}

// The channel replies to a ping itself with a pong of the same number, so owners see no pings.
TEST_F(SimulatedChannel, PingIsAnsweredAndNotDelivered) {
  connect();
  receive(ping(42));
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(sim->inFlight.size(), 1u);
  EXPECT_EQ(unwireString(sim->inFlight[0]).get<KivMessage::Pong>()->value, 42u);
}

// ---------------------------------------------------------------------------
// Liveness

TEST_F(SimulatedChannel, ProbesEveryThreeSecondsWhileAnswered) {
  connect();
  sim->autoCompleteSends = true;
  const double start = loop.uptime();
  std::vector<double> probeTimes;
  std::size_t seen = 0;
  for (int tick = 0; tick < 200; ++tick) {
    loop.advance(0.1);
    // `seen` carries on across the ticks so that each written message is examined once. Answering
    // inside the loop is fine: `sent` is a decoded copy, and the size is read again on each pass.
    for (; seen < sim->written.size(); ++seen) {
      KivMessage sent = unwireString(sim->written[seen]);
      if (auto* p = sent.get<KivMessage::Ping>()) {
        probeTimes.push_back(loop.uptime());
        receive(pong(p->value));  // answered at once
      }
    }
  }
  ASSERT_GE(probeTimes.size(), 5u);
  EXPECT_GE(probeTimes[0] - start, 3.0);
  EXPECT_LE(probeTimes[0] - start, 4.0);
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(deliveredPongs.size(), probeTimes.size()) << "pongs are passed on";
  for (std::size_t i = 1; i < probeTimes.size(); ++i) {
    double gap = probeTimes[i] - probeTimes[i - 1];
    EXPECT_GE(gap, 3.0);
    // The small margin absorbs the rounding that builds up from adding steps of 0.1.
    EXPECT_LE(gap, 4.0 + 1e-6);
  }
}

TEST_F(SimulatedChannel, SilentPhoneIsDroppedTenSecondsAfterTheProbe) {
  connect();
  sim->autoCompleteSends = true;
  const double start = loop.uptime();
  double probeAt = -1;
  // The 30 s bound keeps the test from running for ever if the channel does not close.
  while (!channel->closed() && loop.uptime() < start + 30) {
    loop.advance(1);
    // The channel sends nothing else here, so the first message written is the probe.
    if (probeAt < 0 && !sim->written.empty()) probeAt = loop.uptime();
  }
  ASSERT_GE(probeAt, 0);
  EXPECT_EQ(channel->state(), KivConnectionState::failed(kStopped));
  double after = loop.uptime() - probeAt;
  EXPECT_GE(after, 10.0);
  EXPECT_LE(after, 11.0);
  ASSERT_EQ(sim->written.size(), 1u) << "one probe outstanding at most";
}

// Any pong is delivered to the owner, but just the one with the probe's number settles the probe.
// The probe goes out at 3 s and is due by 13 s; the wait ends at 14 s, so the channel must have
// failed despite the other pong.
TEST_F(SimulatedChannel, WrongPongDoesNotSettleTheProbe) {
  connect();
  sim->autoCompleteSends = true;
  loop.advance(3);
  ASSERT_EQ(sim->written.size(), 1u);
  std::uint64_t probe = unwireString(sim->written[0]).get<KivMessage::Ping>()->value;
  receive(pong(probe + 1));
  EXPECT_EQ(deliveredPongs, std::vector<std::uint64_t>{probe + 1});
  loop.advance(11);
  EXPECT_EQ(channel->state(), KivConnectionState::failed(kStopped));
}

// The probe sent 3 s after the hello, then a short sleep of the computer so
// that the once-a-second check no longer falls on the probe's deadline; at
// return uptime stands exactly at the deadline and no check has run there.
std::uint64_t probeOverdueBetweenChecks(MainLoop& loop, SimulatedConnection& sim) {
  while (!sim.inFlight.empty()) sim.completeSend();
  // Lets the probe complete on its own, so that it is found in `written` below and not still in
  // flight.
  sim.autoCompleteSends = true;
  loop.advance(3);
  std::optional<std::uint64_t> probe;
  // Earlier messages may already be in the list, so this looks for a ping instead of taking the
  // first entry.
  for (const auto& bytes : sim.written) {
    KivMessage sent = unwire(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (auto* p = sent.get<KivMessage::Ping>()) probe = p->value;
  }
  EXPECT_TRUE(probe);
  // Shifts the checks by half a second against uptime. Counted from the hello, the probe went out
  // at 3 s and is due by 13 s, and the checks now fall at 12.5 s and 13.5 s.
  loop.simulateSleep(0.5);
  loop.advance(9.5);  // the last check ran half a second before the deadline
  // Reaches 13 s, the deadline itself. From here the next thing to touch the channel, a send or a
  // received message, has to notice the overdue probe.
  loop.advance(0.5);
  return probe.value_or(0);
}

// The periodic check can be up to a second late, so send() and the receive path also test the
// deadline. A send is then refused rather than queued for a peer that is gone, and even the right
// pong is neither counted nor delivered once it is late.
TEST_F(SimulatedChannel, OverdueProbeIsCaughtBySendAndByTheNextMessage) {
  for (bool bySend : {true, false}) {
    SCOPED_TRACE(bySend ? "send" : "received message");
    SimulatedPair pair = makeSimulatedPair(loop, "192.168.1.5", 50123);
    std::shared_ptr<SimulatedConnection> rowSim = pair.sim;
    std::shared_ptr<SecureChannel> rowChannel = pair.channel;
    std::vector<KivMessageKind> rowDelivered;
    rowChannel->onMessage = [&](const KivMessage& m) { rowDelivered.push_back(m.kind()); };
    rowChannel->start();
    rowSim->report({NetConnectionState::Kind::ready, std::nullopt});
    loop.runUntilIdle();
    rowSim->feed(wire(helloMessage(fullHello())));
    loop.runUntilIdle();
    std::uint64_t probe = probeOverdueBetweenChecks(loop, *rowSim);
    ASSERT_FALSE(rowChannel->closed()) << "no check has run at the deadline yet";
    if (bySend) {
      std::vector<bool> outcomes;
      EXPECT_FALSE(rowChannel->send(statusMessage(false, std::nullopt),
                                    [&](bool ok) { outcomes.push_back(ok); }));
      EXPECT_EQ(outcomes, std::vector<bool>{false});
    } else {
      rowSim->feed(wire(pong(probe)));  // the answer, too late
      loop.runUntilIdle();
      EXPECT_TRUE(rowDelivered.empty());
    }
    EXPECT_EQ(rowChannel->state(), KivConnectionState::failed(kStopped));
  }
}

// ---------------------------------------------------------------------------
// Re-entry: callbacks that close, replace or let go of the channel

TEST_F(SimulatedChannel, OwnerMayLetGoOfTheChannelWhileItCloses) {
  KivMessage invalid = statusMessage(false, std::nullopt);
  std::get<KivMessage::Status>(invalid.value).status.hostName = "   ";
  struct Row {
    const char* what;
    std::function<void(SecureChannel&, SimulatedConnection&)> trigger;
    KivConnectionState expected;
  };
  const std::vector<Row> rows = {
      {"the peer ends the stream", [](SecureChannel&, SimulatedConnection& s) { s.endStream(); },
       KivConnectionState::disconnected()},
      {"the owner closes it",
       [](SecureChannel& c, SimulatedConnection&) { c.close(KivConnectionState::disconnected()); },
       KivConnectionState::disconnected()},
      {"a send overfills the queue",
       [](SecureChannel& c, SimulatedConnection&) {
         // One pong is already in flight, so 128 of these fill the queue and the 129th closes the
         // channel. `i < 129` is tested first and ends the loop then, so c.closed() is not called
         // on a channel that may be gone.
         for (int i = 0; i < 129 && !c.closed(); ++i) c.send(pong(i));
       },
       KivConnectionState::failed(kKeepUp)},
      {"a send cannot be encoded",
       [&invalid](SecureChannel& c, SimulatedConnection&) { c.send(invalid); },
       KivConnectionState::failed(std::string(description(KivProtocolError::invalidMessage)))},
      {"a send finds the probe overdue",
       [this](SecureChannel& c, SimulatedConnection& s) {
         // Completes the pong already in flight before the probe goes out, so in this row that
         // send is settled before the close begins.
         probeOverdueBetweenChecks(loop, s);
         c.send(pong(1));
       },
       KivConnectionState::failed(kStopped)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimulatedPair pair = makeSimulatedPair(loop, "192.168.1.5", 50123);
    std::shared_ptr<SimulatedConnection> rowSim = pair.sim;
    // Moved, not copied, so that `owner` is the one reference the test holds and resetting it
    // really lets go.
    std::shared_ptr<SecureChannel> owner = std::move(pair.channel);
    std::weak_ptr<SecureChannel> watch = owner;
    // Kept now, because `owner` is empty by the time the terminated id is compared.
    const Uuid id = owner->id();
    std::vector<KivConnectionState> finals;
    std::vector<Uuid> terminated;
    int completions = 0;
    // The companion session's pattern: forget the channel once it has ended.
    owner->onState = [&](const KivConnectionState& state) {
      // Connecting and connected arrive here as well; letting go on those would end the channel
      // before the row's trigger runs.
      if (!state.isFinal()) return;
      finals.push_back(state);
      owner.reset();
    };
    owner->onTerminated = [&terminated](Uuid ended) { terminated.push_back(ended); };
    owner->start();
    rowSim->report({NetConnectionState::Kind::ready, std::nullopt});
    loop.runUntilIdle();
    rowSim->feed(wire(helloMessage(fullHello())));
    loop.runUntilIdle();
    ASSERT_TRUE(owner->send(pong(7), [&completions](bool) { ++completions; }));

    // A plain reference, because another shared_ptr would keep the channel alive and hide what
    // this test is about.
    SecureChannel& raw = *owner;
    row.trigger(raw, *rowSim);
    loop.runUntilIdle();
    EXPECT_FALSE(owner);
    // Nothing may still hold the channel once the loop is idle, such as a timer, a pending read or
    // a callback that captured it.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(finals, std::vector<KivConnectionState>{row.expected});
    EXPECT_EQ(completions, 1) << "the queued send was settled once";
    EXPECT_EQ(terminated, std::vector<Uuid>{id});
  }
}

// send() can settle an older cursor before it queues the new message, and that completion may
// close the channel. On return send() must see the close and settle its own message with false,
// exactly once: it is not in the queue yet, so the close itself could not do so.
TEST_F(SimulatedChannel, CompletionThatClosesTheChannelSettlesTheMessageBeingQueued) {
  connect();
  const Uuid stream = Uuid::random();
  // Reads the `channel` member when it runs, so after the second SetUp it closes the new channel
  // and not the first.
  auto closing = [this](bool) { channel->close(KivConnectionState::disconnected()); };
  ASSERT_TRUE(channel->send(statusMessage(true, stream)));  // in flight

  // A status that drops the pending cursor, whose completion closes the channel.
  ASSERT_TRUE(channel->send(cursorMessage(stream), closing));
  EXPECT_FALSE(channel->send(statusMessage(false, std::nullopt), track("status")));
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(std::count(events.begin(), events.end(), "status:false"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "status:true"), 0);

  // A cursor update that replaces one whose completion closes the channel.
  SetUp();
  // The set-up above replaced the connection and the channel, and this clears the first half's
  // events, so the counts below start from zero.
  connect();
  ASSERT_TRUE(channel->send(statusMessage(true, stream)));  // in flight
  ASSERT_TRUE(channel->send(cursorMessage(stream, 1), closing));
  EXPECT_FALSE(channel->send(cursorMessage(stream, 2), track("cursor2")));
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(std::count(events.begin(), events.end(), "cursor2:false"), 1);
  // Gives anything the close left on the loop a chance to run, so the count after it would show a
  // second settlement.
  loop.runUntilIdle();
  EXPECT_EQ(std::count(events.begin(), events.end(), "cursor2:false"), 1);
}

TEST_F(SimulatedChannel, HandlerMayReplaceItselfWhileItRuns) {
  connect();
  std::vector<std::string> seen;
  // Captures that live on the heap, as the listener's waiting handler's do.
  std::string first(256, 'a');
  // Captures the long string by value, so the text belongs to the handler object. Assigning a new
  // handler from inside would destroy that object in mid-call unless the channel keeps the running
  // one alive until it returns.
  channel->onMessage = [this, &seen, first](const KivMessage&) {
    channel->onMessage = [&seen](const KivMessage&) { seen.push_back("second"); };
    seen.push_back(first.substr(0, 1));  // still reads its own captures
  };
  receive(KivMessage{KivMessage::SelectDisplay{1}});
  receive(KivMessage{KivMessage::SelectDisplay{2}});
  // The replacement takes effect from the next message; the first is handled to its end by the old
  // handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "second"}));
}

// The start value is mapped into range by adding one: 2^63 - 2 gives 2^63 - 1, the highest number.
// The next probe wraps to 0, which is a valid number, so an empty optional and not zero is what
// means that no probe is due.
TEST(KivLivenessMonitorTest, NumbersStayBelowTwoToTheSixtyThree) {
  KivLivenessMonitor max = KivLivenessMonitor::start(0, KivLivenessMonitor::kSequenceMask - 1);
  EXPECT_EQ(max.sequence, KivLivenessMonitor::kSequenceMask);
  EXPECT_EQ(max.probeDue(3), 0u) << "after 2^63 - 1 comes 0";
  KivLivenessMonitor top = KivLivenessMonitor::start(0, ~std::uint64_t{0});
  EXPECT_EQ(top.sequence, 1u) << "(2^64 - 1) mod (2^64 - 1) + 1";
}

// The probe sent at 3 s has until 13 s. At exactly 13 an answer no longer counts and the probe is
// overdue, so the two rules meet without a gap.
TEST(KivLivenessMonitorTest, LateAnswerDoesNotCount) {
  KivLivenessMonitor monitor = KivLivenessMonitor::start(0, 5);
  EXPECT_FALSE(monitor.probeDue(2.9));
  auto probe = monitor.probeDue(3);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(monitor.probeDue(4)) << "one probe at a time";
  EXPECT_FALSE(monitor.answer(*probe, 13));
  EXPECT_TRUE(monitor.overdue(13));
  // The refused answer left the probe outstanding, so the same number can still be tried with an
  // earlier time. The monitor goes by the time it is given, not by a clock of its own.
  EXPECT_TRUE(monitor.answer(*probe, 12.9));
  // The next probe is due 3 s after the answer, not after the last probe: 12.9 + 3 = 15.9.
  EXPECT_EQ(monitor.nextProbe, 15.9);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

using namespace channeltest;

// In the client role the channel sends the hello itself and is connected as soon as TLS is ready,
// without waiting for a reply. Incoming messages are checked against the hello it sent: one that
// needs an undeclared capability and one that only a client may send both fail the channel, with
// different texts.
TEST(ClientRoleChannel, SendsItsHelloAndChecksWhatTheMacSends) {
  struct Row {
    const char* what;
    KivMessage message;
    std::string refusal;  // empty: delivered
  };
  const Uuid stream = Uuid::random();
  const std::string notNegotiated = "The computer sent a message the iPhone did not negotiate.";
  const std::string reserved = "The computer sent a message reserved for the iPhone.";
  const std::vector<Row> rows = {
      {"status", statusMessage(false, std::nullopt), ""},
      {"frame", frameMessage(), ""},
      {"cursor without separateCursor", cursorMessage(stream), notNegotiated},
      {"session state without handoff",
       KivMessage{KivMessage::SessionState{{KivSessionState::Kind::active, "Studio", {}, {}}}},
       notNegotiated},
      {"hello from the Mac", helloMessage(plainHello()), reserved},
      {"input from the Mac", KivMessage{KivMessage::Input{KivInput{KivInput::Move{0, 0}}}},
       reserved},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MainLoop loop(MainLoop::Mode::virtualTime);
    auto [sim, phone] =
        makeSimulatedPair(loop, "192.168.1.2", 51535, SecureChannel::Role::client(plainHello()));
    std::vector<KivMessageKind> delivered;
    phone->onMessage = [&](const KivMessage& m) { delivered.push_back(m.kind()); };
    phone->start();
    sim->report({NetConnectionState::Kind::ready, std::nullopt});
    loop.runUntilIdle();
    ASSERT_EQ(phone->state(), KivConnectionState::connected());
    // The hello is still in flight when the row's message arrives, so receiving does not depend on
    // that send having completed.
    ASSERT_EQ(sim->inFlight.size(), 1u);
    EXPECT_EQ(
        unwire(std::vector<std::uint8_t>(sim->inFlight[0].begin(), sim->inFlight[0].end())).kind(),
        KivMessageKind::hello);
    sim->feed(wire(row.message));
    loop.runUntilIdle();
    if (row.refusal.empty()) {
      EXPECT_EQ(delivered, std::vector<KivMessageKind>{row.message.kind()});
      EXPECT_FALSE(phone->closed());
    } else {
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(phone->state(), KivConnectionState::failed(row.refusal));
    }
  }
}

}  // namespace
}  // namespace kiv
