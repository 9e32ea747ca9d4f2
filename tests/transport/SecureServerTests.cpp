// The listener and session arbiter with real TLS phones on loopback: client-role
// channels play the phones, the simulated advertiser stands in for Avahi.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bonjour/SimulatedBonjour.h"
#include "platform/log/SimulatedLog.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/SimulatedConnection.h"
#include "protocol/KivFraming.h"
#include "protocol/KivProtocolError.h"
#include "tests/support/TimerLag.h"
#include "transport/KivSecureServer.h"
#include "transport/NetworkErrorClassifiers.h"

namespace kiv {
namespace {

using StateKind = KivConnectionState::Kind;

struct Phone {
  std::string name;
  std::shared_ptr<SecureChannel> channel;
  std::vector<KivMessage> received;
  std::vector<KivConnectionState> states;

  std::vector<KivSessionState> sessionStates() const {
    std::vector<KivSessionState> result;
    for (const auto& m : received) {
      if (auto* s = m.get<KivMessage::SessionState>()) result.push_back(s->state);
    }
    return result;
  }
  std::vector<KivHostStatus> statuses() const {
    std::vector<KivHostStatus> result;
    for (const auto& m : received) {
      if (auto* s = m.get<KivMessage::Status>()) result.push_back(s->status);
    }
    return result;
  }
  bool ended() const { return channel->closed(); }
  bool connected() const { return channel->state().kind == StateKind::connected; }
};

// A raw TCP peer that never speaks TLS.
struct RawPeer {
  int fd = -1;
  // From `from` (another loopback address plays another host), or any.
  explicit RawPeer(std::uint16_t port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  // True when the server has closed this connection (end of stream or reset).
  bool closedByServer() const {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  bool connected = false;
};

class SecureServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    server = makeServer();
    server->start(key, "Studio", 0);
    ASSERT_TRUE(waitFor([&] { return !listened.empty(); }));
    port = listened.back();
  }

  std::shared_ptr<KivSecureServer> makeServer() {
    auto made = KivSecureServer::make(loop, bonjour.port(), log.port());
    made->listenScope = TcpListener::Scope::loopback;
    made->onListening = [this](std::uint16_t p) { listened.push_back(p); };
    made->onError = [this](const std::string& e) { errors.push_back(e); };
    made->onNetworkUnavailable = [this] { ++networkUnavailable; };
    made->onClient = [this](const std::shared_ptr<SecureChannel>& channel) {
      clients.push_back(channel);
      // The companion session adopts the channel and hears its final state.
      channel->onState = [this, id = channel->id()](const KivConnectionState& state) {
        ownerStates.push_back({id, state});
      };
      channel->onMessage = [this](const KivMessage& m) { ownerMessages.push_back(m); };
    };
    return made;
  }

  Phone& connect(const std::string& name, bool handoff) {
    auto phone = std::make_unique<Phone>();
    phone->name = name;
    KivClientInfo hello;
    hello.name = name;
    hello.version = 1;
    if (handoff) hello.sessionHandoff = true;
    phone->channel = SecureChannel::connectTo(loop, *SocketAddress::numeric("127.0.0.1", port),
                                              SecureChannel::makeClientParameters(key), hello);
    Phone* raw = phone.get();
    phone->channel->onMessage = [raw](const KivMessage& m) { raw->received.push_back(m); };
    phone->channel->onState = [raw](const KivConnectionState& s) { raw->states.push_back(s); };
    phone->channel->start();
    phones.push_back(std::move(phone));
    return *raw;
  }

  // A phone that the server has authenticated: active or waiting.
  Phone& connectAndSettle(const std::string& name, bool handoff) {
    std::size_t clientsBefore = clients.size();
    Phone& phone = connect(name, handoff);
    EXPECT_TRUE(waitFor([&] {
      return clients.size() > clientsBefore || !phone.received.empty() || phone.ended();
    })) << name;
    return phone;
  }

  bool waitFor(const std::function<bool()>& predicate) { return loop.runUntil(predicate, 5.0); }

  std::shared_ptr<SecureChannel> serverSide(const Phone&) { return clients.back(); }

  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedBonjour bonjour{loop};
  SimulatedLog log;
  std::array<std::uint8_t, 32> key{};
  std::uint16_t port = 0;
  std::vector<std::uint16_t> listened;
  std::vector<std::string> errors;
  int networkUnavailable = 0;
  std::vector<std::shared_ptr<SecureChannel>> clients;
  std::vector<std::pair<Uuid, KivConnectionState>> ownerStates;
  std::vector<KivMessage> ownerMessages;
  std::vector<std::unique_ptr<Phone>> phones;
  // Last, so it goes first: its teardown still reaches the records above.
  std::shared_ptr<KivSecureServer> server;
};

TEST_F(SecureServerTest, FirstPhoneIsActiveAndLaterOnesAreToldBusy) {
  Phone& a = connectAndSettle("Phone A", true);
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_TRUE(waitFor([&] { return !a.sessionStates().empty(); }));
  EXPECT_EQ(a.sessionStates()[0],
            (KivSessionState{KivSessionState::Kind::active, "Studio", std::nullopt, std::nullopt}));
  ASSERT_TRUE(server->activeClientID());
  const Uuid session = *server->activeClientID();
  EXPECT_EQ(clients[0]->id(), session);

  // With session handoff: a busy session state naming the holder and the session.
  Phone& b = connectAndSettle("Phone B", true);
  ASSERT_EQ(b.sessionStates().size(), 1u);
  EXPECT_EQ(b.sessionStates()[0],
            (KivSessionState{KivSessionState::Kind::busy, "Studio", "Phone A", session}));

  // Without it: the busy status text, with no optional field.
  Phone& c = connectAndSettle("Phone C", false);
  ASSERT_EQ(c.statuses().size(), 1u);
  KivHostStatus busy;
  busy.hostName = "Studio";
  busy.message = std::string(KivSecureServer::kBusyMessage);
  EXPECT_EQ(c.statuses()[0], busy);
  EXPECT_TRUE(c.sessionStates().empty());

  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(server->activeClientID(), session);
  EXPECT_TRUE(a.connected() && b.connected() && c.connected());
  EXPECT_EQ(server->channelCount(), 3u);
}

TEST_F(SecureServerTest, TakeOverWithTheOfferedIdMovesTheSession) {
  Phone& a = connectAndSettle("Phone A", true);
  auto aServerSide = clients.back();
  const Uuid first = aServerSide->id();
  Phone& b = connectAndSettle("Phone B", true);
  Phone& c = connectAndSettle("Phone C", true);
  ASSERT_EQ(c.sessionStates().size(), 1u);

  ASSERT_TRUE(b.channel->send(KivMessage{KivMessage::TakeOverSession{first}}));
  ASSERT_TRUE(waitFor([&] { return clients.size() == 2 && a.ended(); }));
  const Uuid second = clients.back()->id();
  EXPECT_EQ(server->activeClientID(), second);

  // The new holder hears active; the old one hears moved with the new name, then ends.
  ASSERT_TRUE(waitFor([&] { return b.sessionStates().size() == 2; }));
  EXPECT_EQ(b.sessionStates()[1].kind, KivSessionState::Kind::active);
  auto aStates = a.sessionStates();
  ASSERT_EQ(aStates.size(), 2u);
  EXPECT_EQ(aStates[1],
            (KivSessionState{KivSessionState::Kind::moved, "Studio", "Phone B", std::nullopt}));
  EXPECT_TRUE(a.states.back().isFinal());

  // The owner of the old session heard disconnected at once, exactly once.
  ASSERT_FALSE(ownerStates.empty());
  EXPECT_EQ(ownerStates[0].first, first);
  EXPECT_EQ(ownerStates[0].second, KivConnectionState::disconnected());
  EXPECT_EQ(std::count_if(ownerStates.begin(), ownerStates.end(),
                          [&](const auto& s) { return s.first == first; }),
            1);

  // The third phone is told about the new session...
  ASSERT_TRUE(waitFor([&] { return c.sessionStates().size() == 2; }));
  EXPECT_EQ(c.sessionStates()[1],
            (KivSessionState{KivSessionState::Kind::busy, "Studio", "Phone B", second}));
  // ...and a stale id or a made-up one only gets a fresh busy notice.
  for (Uuid wrong : {first, Uuid::random()}) {
    std::size_t before = c.sessionStates().size();
    ASSERT_TRUE(c.channel->send(KivMessage{KivMessage::TakeOverSession{wrong}}));
    ASSERT_TRUE(waitFor([&] { return c.sessionStates().size() == before + 1; }));
    EXPECT_EQ(c.sessionStates().back().sessionID, second);
    EXPECT_EQ(server->activeClientID(), second);
  }
  EXPECT_EQ(clients.size(), 2u);
}

TEST_F(SecureServerTest, MovedPhoneWhoseNoticeNeverLeavesIsClosedAfterTheGrace) {
  // The first phone's connection is scripted: its writes never complete.
  std::shared_ptr<SimulatedConnection> stalled;
  server->channelMaker = [&](UniqueFd, SocketAddress, const SecureChannel::Parameters&) {
    server->channelMaker = nullptr;  // later phones get real TLS channels
    stalled = SimulatedConnection::make(loop);
    stalled->metadata = TlsMetadata{0x0303, 0x00A8, "kiv-v1"};
    stalled->remote = SocketAddress::numeric("127.0.0.1", 50000);
    return SecureChannel::make(loop, stalled->port(), SecureChannel::Role::server());
  };
  RawPeer trigger(port);
  ASSERT_TRUE(waitFor([&] { return stalled && stalled->hasStateHandler(); }));
  stalled->report({NetConnectionState::Kind::ready, std::nullopt});
  KivClientInfo hello;
  hello.name = "Phone A";
  hello.version = 1;
  hello.sessionHandoff = true;
  ASSERT_TRUE(waitFor([&] { return stalled->receiveRequested().has_value(); }));
  stalled->feed(encodeWireMessage(KivMessage{KivMessage::Hello{hello}}));
  ASSERT_TRUE(waitFor([&] { return clients.size() == 1; }));
  auto first = clients[0];
  const Uuid session = first->id();

  Phone& b = connectAndSettle("Phone B", true);
  ASSERT_TRUE(b.channel->send(KivMessage{KivMessage::TakeOverSession{session}}));
  ASSERT_TRUE(waitFor([&] { return clients.size() == 2; }));
  loop.runUntilIdle();
  EXPECT_FALSE(first->closed());
  EXPECT_EQ(ownerStates.at(0).second, KivConnectionState::disconnected());

  loop.advance(0.9);
  EXPECT_FALSE(first->closed());
  loop.advance(0.2);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first->state(), KivConnectionState::disconnected());
  EXPECT_EQ(server->channelCount(), 1u);
  EXPECT_EQ(ownerStates.size(), 1u);  // the owner was told once, at the move
}

TEST_F(SecureServerTest, WaitingPhoneWithoutHandoffIsIgnoredAndNeverPromoted) {
  Phone& a = connectAndSettle("Phone A", false);
  Phone& b = connectAndSettle("Phone B", false);
  ASSERT_EQ(b.statuses().size(), 1u);

  // Its messages reach nobody.
  ASSERT_TRUE(b.channel->send(KivMessage{KivMessage::SelectDisplay{7}}));
  ASSERT_TRUE(a.channel->send(KivMessage{KivMessage::SelectDisplay{1}}));
  ASSERT_TRUE(waitFor([&] { return ownerMessages.size() == 1; }));
  loop.runUntilIdle();
  ASSERT_EQ(ownerMessages.size(), 1u);
  EXPECT_EQ(ownerMessages[0].get<KivMessage::SelectDisplay>()->displayID, 1u);

  // The active phone leaves: no session, and the waiting phone stays waiting.
  a.channel->close(KivConnectionState::disconnected());
  ASSERT_TRUE(waitFor([&] { return !server->activeClientID(); }));
  loop.runUntilIdle();
  EXPECT_TRUE(b.connected());
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(b.statuses().size(), 1u);
}

TEST_F(SecureServerTest, AfterTheActivePhoneLeavesAWaitingPhoneTakesOverWithItsOfferedId) {
  Phone& a = connectAndSettle("Phone A", true);
  Phone& b = connectAndSettle("Phone B", true);
  const Uuid offered = *b.sessionStates().at(0).sessionID;
  a.channel->close(KivConnectionState::disconnected());
  ASSERT_TRUE(waitFor([&] { return !server->activeClientID(); }));

  ASSERT_TRUE(b.channel->send(KivMessage{KivMessage::TakeOverSession{offered}}));
  ASSERT_TRUE(waitFor([&] { return clients.size() == 2; }));
  EXPECT_EQ(server->activeClientID(), clients.back()->id());
  ASSERT_TRUE(waitFor([&] { return b.sessionStates().size() == 2; }));
  EXPECT_EQ(b.sessionStates()[1].kind, KivSessionState::Kind::active);
}

TEST_F(SecureServerTest, AtMostFourPhonesWithTheKey) {
  std::vector<Phone*> four;
  for (int i = 0; i < 4; ++i) four.push_back(&connectAndSettle("Phone " + std::to_string(i), true));
  ASSERT_EQ(server->channelCount(), 4u);

  // The fifth is closed before TLS: it never gets a channel of its own.
  Phone& fifth = connect("Phone 5", true);
  ASSERT_TRUE(waitFor([&] { return fifth.ended(); }));
  EXPECT_FALSE(fifth.channel->state() == KivConnectionState::disconnected() &&
               fifth.states.size() > 1 &&
               fifth.states[fifth.states.size() - 2] == KivConnectionState::connected())
      << "its TLS never came up";
  EXPECT_EQ(fifth.channel->state().kind, StateKind::failed);
  EXPECT_EQ(server->channelCount(), 4u);
  for (Phone* phone : four) EXPECT_TRUE(phone->connected());

  // One leaves; the next is accepted again.
  four.back()->channel->close(KivConnectionState::disconnected());
  Phone& next = connectAndSettle("Phone 6", true);
  EXPECT_TRUE(next.connected());
  EXPECT_EQ(server->channelCount(), 4u);
}

TEST_F(SecureServerTest, SilentHostsWithoutTheKeyNeverTakeAPhonesPlace) {
  // A thousand sockets held here and up to the pool's share on the server.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  for (int silent : {4, 1000}) {
    SCOPED_TRACE(silent);
    // Another host opens connections at once and never speaks; the kernel
    // queues the whole burst before the server looks.
    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < silent; ++i) {
      held.push_back(std::make_unique<RawPeer>(port, "127.0.0.2"));
      ASSERT_TRUE(held.back()->connected) << i;
    }
    loop.runUntilIdle();
    EXPECT_EQ(server->handshakingCount(), KivSecureServer::kMaxHandshakingPerPeer);
    EXPECT_FALSE(held.back()->closedByServer()) << "the newest of the host stay";

    const auto begun = std::chrono::steady_clock::now();
    Phone& phone = connectAndSettle("Phone " + std::to_string(silent), true);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(phone.connected());
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(server->channelCount(), 1u);
    phone.channel->close(KivConnectionState::disconnected());
    ASSERT_TRUE(waitFor([&] { return server->channelCount() == 0; }));
  }
  // The silent ones still end at the handshake time-out.
  loop.advance(15);
  loop.runUntilIdle();
  EXPECT_EQ(server->handshakingCount(), 0u);
}

TEST_F(SecureServerTest, FullHandshakePoolPushesOutTheOldestOfThePeerHoldingTheMost) {
  // Silent connections fill the pool: one host each, or one host holding
  // three behind hosts with one each. A newcomer from a new host arrives.
  struct Case {
    const char* name;
    std::size_t heldByOne;
    std::size_t pushedOut;  // index of the connection the newcomer replaces
  };
  const std::size_t full = KivSecureServer::kMaxHandshaking;
  const Case cases[] = {{"equal shares: the oldest", 1, 0},
                        {"the peer holding three: its oldest", 3, full - 3}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<std::unique_ptr<RawPeer>> held;
    for (std::size_t i = 0; i < full; ++i) {
      const std::size_t host = std::min(i, full - c.heldByOne);
      const std::string from = "127." + std::to_string(round) + "." + std::to_string(host / 200) +
                               "." + std::to_string(host % 200 + 1);
      held.push_back(std::make_unique<RawPeer>(port, from.c_str()));
      ASSERT_TRUE(held.back()->connected);
    }
    ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == full; }));
    RawPeer newcomer(port, ("127." + std::to_string(round) + ".9.9").c_str());
    ASSERT_TRUE(newcomer.connected);
    ASSERT_TRUE(waitFor([&] {
      return std::any_of(held.begin(), held.end(),
                         [](const auto& p) { return p->closedByServer(); });
    }));
    EXPECT_TRUE(held[c.pushedOut]->closedByServer());
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != c.pushedOut) {
        EXPECT_FALSE(held[i]->closedByServer()) << i;
      }
    }
    EXPECT_FALSE(newcomer.closedByServer());
    EXPECT_EQ(server->handshakingCount(), full);

    server->stop();
    server->start(key, "Studio", 0);
    ASSERT_TRUE(waitFor([&] { return listened.size() == static_cast<std::size_t>(round + 1); }));
    port = listened.back();
  }
}

TEST_F(SecureServerTest, ConnectionsWhosePeerHasGoneNeverPushOutALiveHandshake) {
  // A live handshake waits; then connections that end at once (closed, reset,
  // closed after a stray byte) fill its peer's share, or the whole pool, and a
  // newcomer arrives: the server hears of them all in one go.
  struct Case {
    const char* name;
    bool sameAddress;
  };
  const Case cases[] = {{"the peer's share", true}, {"the pool", false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string base = "127.0." + std::to_string(10 + round) + ".";
    auto address = [&](std::size_t i) { return base + std::to_string(c.sameAddress ? 1 : i + 1); };
    RawPeer live(port, address(0).c_str());
    ASSERT_TRUE(live.connected);
    ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == 1; }));

    const std::size_t dead = (c.sameAddress ? KivSecureServer::kMaxHandshakingPerPeer
                                            : KivSecureServer::kMaxHandshaking) -
                             1;
    for (std::size_t i = 1; i <= dead; ++i) {
      RawPeer gone(port, address(i).c_str());
      ASSERT_TRUE(gone.connected);
      if (i % 3 == 1) {
        linger reset{1, 0};
        ::setsockopt(gone.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (i % 3 == 2) {
        ASSERT_EQ(::send(gone.fd, "\x16", 1, MSG_NOSIGNAL), 1);
      }
    }
    RawPeer newcomer(port, address(dead + 1).c_str());
    ASSERT_TRUE(newcomer.connected);
    ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == 2 || live.closedByServer(); }));
    EXPECT_FALSE(live.closedByServer());
    EXPECT_FALSE(newcomer.closedByServer());

    server->stop();
    server->start(key, "Studio", 0);
    ASSERT_TRUE(waitFor([&] { return listened.size() == static_cast<std::size_t>(round + 1); }));
    port = listened.back();
  }
}

TEST_F(SecureServerTest, PhoneWhoseTlsCompletesWhileFourAreUpIsClosed) {
  // Five handshakes under way at once; each completes in turn.
  std::vector<std::shared_ptr<SimulatedConnection>> connections;
  server->channelMaker = [&](UniqueFd, SocketAddress, const SecureChannel::Parameters&) {
    auto connection = SimulatedConnection::make(loop);
    connection->metadata = TlsMetadata{0x0303, 0x00A8, "kiv-v1"};
    connection->remote = SocketAddress::numeric("192.168.1.9", 50000);
    connections.push_back(connection);
    return SecureChannel::make(loop, connection->port(), SecureChannel::Role::server());
  };
  std::vector<std::unique_ptr<RawPeer>> triggers;
  for (int i = 0; i < 5; ++i) {
    const std::string from = "127.0.2." + std::to_string(i + 1);
    triggers.push_back(std::make_unique<RawPeer>(port, from.c_str()));
  }
  ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == 5; }));
  for (auto& connection : connections) connection->report({NetConnectionState::Kind::ready, {}});
  loop.runUntilIdle();
  EXPECT_EQ(server->channelCount(), 4u);
  EXPECT_EQ(server->handshakingCount(), 0u);
  EXPECT_EQ(connections.back()->cancelCount, 1) << "the fifth is closed";
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(connections[i]->cancelCount, 0);
}

TEST(HandshakePeerGroup, OneSharePerAddress) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"::ffff:192.168.1.5", "192.168.1.5", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
      {"fd7a:115c:a1e0:ab12::1", "fd7a:115c:a1e0:ab12::1", true},
      // Every host of a network shares its /64, every link-local address fe80::/64.
      {"fd7a:115c:a1e0:ab12::1", "fd7a:115c:a1e0:ab12:ffff::2", false},
      {"fe80::1c2a:3bff:fe4d:5e6f", "fe80::aa:bbff:fecc:ddee", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(handshakePeerGroup(*SocketAddress::numeric(row.a, 1)) ==
                  handshakePeerGroup(*SocketAddress::numeric(row.b, 2)),
              row.same);
  }
}

TEST(HandshakePeerGroup, WhoMakesRoomForANewcomer) {
  // Pools of peers, oldest first, with a share of 3 and 5 in all.
  struct Row {
    const char* name;
    std::vector<std::string_view> pool;
    std::string_view newcomer;
    std::optional<std::size_t> pushedOut;
  };
  const Row rows[] = {
      {"room", {"a", "b", "a"}, "c", std::nullopt},
      {"room in the newcomer's share", {"a", "b", "b"}, "b", std::nullopt},
      {"the newcomer's share is full", {"b", "a", "c", "a", "a"}, "a", 1},
      {"full pool, equal shares: the oldest", {"a", "b", "c", "d", "e"}, "f", 0},
      {"full pool: the oldest of the peer holding the most", {"a", "b", "c", "b", "d"}, "e", 1},
      {"full pool: the newcomer counts with its peer", {"b", "a", "a", "c", "c"}, "c", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(handshakeToPushOut(row.pool, row.newcomer, 3, 5), row.pushedOut);
  }
}

TEST(HandshakePeerGroup, TwoAddressesOfOneIPv6NetworkHaveSharesOfTheirOwn) {
  // The phone and a host holding its whole share, on one /64.
  const std::string phone =
      handshakePeerGroup(*SocketAddress::numeric("fd7a:115c:a1e0:ab12::10", 50000));
  const std::string host =
      handshakePeerGroup(*SocketAddress::numeric("fd7a:115c:a1e0:ab12::20", 50001));
  const std::size_t share = KivSecureServer::kMaxHandshakingPerPeer;
  std::vector<std::string_view> pool(share, host);
  pool.insert(pool.begin(), phone);
  EXPECT_EQ(handshakeToPushOut(pool, phone, share, KivSecureServer::kMaxHandshaking), std::nullopt);
  EXPECT_EQ(handshakeToPushOut(pool, host, share, KivSecureServer::kMaxHandshaking), 1u)
      << "the host's newcomer replaces the host's oldest, never the phone's";
}

TEST_F(SecureServerTest, StopForgetsThePairingSecret) {
  std::vector<std::weak_ptr<const TlsContext>> contexts;
  server->channelMaker = [&](UniqueFd socket, SocketAddress peer,
                             const SecureChannel::Parameters& parameters) {
    contexts.push_back(parameters.tls);
    return SecureChannel::accepted(loop, std::move(socket), peer, parameters);
  };
  connectAndSettle("Phone", true);
  RawPeer handshaking(port);
  ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == 1; }));
  ASSERT_EQ(contexts.size(), 2u);
  server->stop();
  loop.runUntilIdle();
  // The phone's closing is still under way (its grace period has not passed),
  // and the owner still holds its channel; the key is gone all the same.
  EXPECT_FALSE(clients.empty());
  for (const auto& context : contexts) EXPECT_TRUE(context.expired());
}

TEST_F(SecureServerTest, PhoneThatHasLeftIsNotCountedWhenTheNextArrives) {
  std::vector<Phone*> four;
  for (int i = 0; i < 4; ++i) four.push_back(&connectAndSettle("Phone " + std::to_string(i), true));
  ASSERT_EQ(server->channelCount(), 4u);
  loop.runUntilIdle();
  // A newcomer is queued by the kernel, then a phone leaves (its close_notify
  // and FIN go out at once); the server hears of the newcomer first.
  RawPeer newcomer(port);
  ASSERT_TRUE(newcomer.connected);
  four[0]->channel->close(KivConnectionState::disconnected());
  ASSERT_TRUE(
      waitFor([&] { return server->handshakingCount() == 1 || newcomer.closedByServer(); }));
  EXPECT_EQ(server->channelCount(), 3u);
  EXPECT_FALSE(newcomer.closedByServer());
}

TEST_F(SecureServerTest, OwnerThatLetsGoOfItsChannelWhenItEndsLeavesTheServerSound) {
  // The companion session's pattern: the adopted channel is forgotten as soon
  // as it reports its end, leaving the server's table as its last holder.
  server->onClient = [this](const std::shared_ptr<SecureChannel>& adopted) {
    clients.push_back(adopted);
    adopted->onState = [this, id = adopted->id()](const KivConnectionState& state) {
      ownerStates.push_back({id, state});
      if (state.isFinal()) std::erase_if(clients, [&](const auto& c) { return c->id() == id; });
    };
  };
  // The phone leaves; then the owner stops sharing with a phone connected.
  for (bool phoneLeaves : {true, false}) {
    SCOPED_TRACE(phoneLeaves ? "phone leaves" : "owner closes");
    Phone& phone = connectAndSettle("Phone", true);
    ASSERT_EQ(clients.size(), 1u);
    std::weak_ptr<SecureChannel> serverSide = clients.back();
    if (phoneLeaves) {
      phone.channel->close(KivConnectionState::disconnected());
    } else {
      clients.back()->close(KivConnectionState::disconnected());
    }
    ASSERT_TRUE(waitFor([&] { return serverSide.expired(); }));
    EXPECT_TRUE(clients.empty());
    EXPECT_EQ(server->channelCount(), 0u);
    EXPECT_FALSE(server->activeClientID());
    ASSERT_FALSE(ownerStates.empty());
    EXPECT_EQ(ownerStates.back().second, KivConnectionState::disconnected());
  }
}

// Phones on a loop of their own in another thread, as separate devices are:
// each of `phones` connects, completes TLS, says hello, writes one more
// message and closes, then connects again at once, `cycles` times; never more
// than `phones` connections at once from their side. Counts the connections
// that ended before TLS was up.
struct ReconnectingPhones {
  int phones = 4;
  int cycles = 100;
  std::array<std::uint8_t, 32> key{};
  std::uint16_t port = 0;
  std::atomic<int> refused{0};
  std::atomic<int> completed{0};
  std::atomic<bool> done{false};

  void run() {
    MainLoop loop;
    const auto parameters = SecureChannel::makeClientParameters(key);
    KivClientInfo hello;
    hello.name = "Phone";
    hello.version = 1;
    std::vector<std::shared_ptr<SecureChannel>> current(static_cast<std::size_t>(phones));
    std::vector<int> left(static_cast<std::size_t>(phones), cycles);
    int running = phones;
    std::function<void(std::size_t)> dial = [&](std::size_t slot) {
      auto channel = SecureChannel::connectTo(loop, *SocketAddress::numeric("127.0.0.1", port),
                                              parameters, hello);
      std::weak_ptr<SecureChannel> weak = channel;
      auto wasConnected = std::make_shared<bool>(false);
      channel->onState = [&, weak, slot, wasConnected](const KivConnectionState& state) {
        if (state.kind == KivConnectionState::Kind::connected) {
          *wasConnected = true;
          // The hello is queued; close once the message after it is written.
          if (auto self = weak.lock()) {
            self->send(KivMessage{KivMessage::SelectDisplay{1}}, [weak](bool) {
              if (auto written = weak.lock()) written->close(KivConnectionState::disconnected());
            });
          }
          return;
        }
        if (!state.isFinal()) return;
        if (*wasConnected) {
          ++completed;
        } else {
          ++refused;
        }
        loop.post([&, slot] {
          if (--left[slot] > 0) {
            dial(slot);
          } else if (--running == 0) {
            loop.quit();
          }
        });
      };
      current[slot] = channel;
      channel->start();
    };
    for (std::size_t slot = 0; slot < current.size(); ++slot) dial(slot);
    loop.run();
    current.clear();
    done = true;
  }
};

TEST_F(SecureServerTest, PhonesThatReconnectAtOnceAreNeverTakenForAFifth) {
  ReconnectingPhones phones;
  phones.key = key;
  phones.port = port;
  std::thread thread([&] { phones.run(); });
  bool finished = loop.runUntil([&] { return phones.done.load(); }, 120.0);
  if (!finished) std::abort();  // the phones' thread would outlive the test
  thread.join();
  std::printf("reconnect cycles: %d completed, %d refused\n", phones.completed.load(),
              phones.refused.load());
  EXPECT_EQ(phones.refused.load(), 0);
  EXPECT_EQ(phones.completed.load(), phones.phones * phones.cycles);
  ASSERT_TRUE(
      waitFor([&] { return server->channelCount() == 0 && server->handshakingCount() == 0; }));
}

// Connections that end as soon as they are made (closed at once, reset, or
// closed after a stray byte), one after another from the phones' own address
// and from two dozen others in turn. Stops when told to.
struct ChurningHosts {
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};

  void run() {
    for (int i = 0; !stop.load(); ++i) {
      const std::string from = i % 5 == 0 ? "127.0.0.1" : "127.0.20." + std::to_string(i % 24 + 1);
      RawPeer peer(port, from.c_str());
      if (!peer.connected) continue;
      if (i % 3 == 1) {
        linger reset{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (i % 3 == 2) {
        (void)!::send(peer.fd, "\x16\x03\x01\x00", 4, MSG_NOSIGNAL);
      }
      ++made;
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// A figure, run by hand: three phones reconnecting with the key while
// connections that end at once churn around them. Prints how many phone
// handshakes were pushed out before TLS. (A fourth phone on the same address
// would share its handshakes' share with a churning connection that is still
// open for a moment: that is a live connection, rightly counted.)
TEST_F(SecureServerTest, DISABLED_MixedChurnTrial) {
  ReconnectingPhones phones;
  phones.key = key;
  phones.port = port;
  phones.phones = 3;
  phones.cycles = 1000;
  ChurningHosts churn;
  churn.port = port;
  std::thread churner([&] { churn.run(); });
  std::thread thread([&] { phones.run(); });
  bool finished = loop.runUntil([&] { return phones.done.load(); }, 300.0);
  churn.stop = true;
  if (!finished) std::abort();
  thread.join();
  churner.join();
  std::printf("mixed churn: %d phone handshakes completed, %d pushed out; %d churn connections\n",
              phones.completed.load(), phones.refused.load(), churn.made.load());
}

// A figure, run by hand: hosts that reconnect to the server as fast as they
// are closed, against a 10 ms timer on a real loop. Prints the timer's worst
// delay and the connections the server took in.
TEST(SecureServerFlood, DISABLED_ReconnectFloodTrial) {
  MainLoop loop;
  SimulatedBonjour bonjour{loop};
  auto server = KivSecureServer::make(loop, bonjour.port());
  server->listenScope = TcpListener::Scope::loopback;
  std::optional<std::uint16_t> port;
  server->onListening = [&](std::uint16_t p) { port = p; };
  std::array<std::uint8_t, 32> key{};
  server->start(key, "Studio", 0);
  ASSERT_TRUE(loop.runUntil([&] { return port.has_value(); }, 5.0));
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 8; ++t) {
    flooders.emplace_back([&, t] {
      const std::string from = "127.0.30." + std::to_string(t + 1);
      while (!stop.load()) {
        RawPeer peer(*port, from.c_str());
        if (peer.connected) {
          ++made;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  const double worst = test::runMeasuringTimerLag(loop, 5.0);
  stop = true;
  for (auto& flooder : flooders) flooder.join();
  std::printf("server reconnect flood: %d connections in 5 s, worst timer delay %.1f ms\n",
              made.load(), worst * 1000);
  server.reset();
  loop.runUntilIdle();
}

TEST_F(SecureServerTest, StopClosesEverythingAndWithdrawsTheAdvertisement) {
  ASSERT_TRUE(bonjour.current());
  EXPECT_EQ(*bonjour.current(), (BonjourService{"_kiv._tcp", "Studio", port, std::nullopt}));

  Phone& a = connectAndSettle("Phone A", true);
  Phone& b = connectAndSettle("Phone B", false);
  RawPeer handshaking(port);
  ASSERT_TRUE(waitFor([&] { return server->handshakingCount() == 1; }));
  EXPECT_EQ(server->channelCount(), 2u);

  server->stop();
  EXPECT_EQ(server->channelCount(), 0u);
  EXPECT_EQ(server->handshakingCount(), 0u);
  EXPECT_FALSE(server->activeClientID());
  EXPECT_FALSE(server->isListening());
  EXPECT_FALSE(bonjour.current());
  EXPECT_EQ(bonjour.history().back().kind, SimulatedBonjour::Record::Kind::withdrawn);
  ASSERT_EQ(ownerStates.size(), 1u);
  EXPECT_EQ(ownerStates[0].second, KivConnectionState::disconnected());

  ASSERT_TRUE(waitFor([&] { return a.ended() && b.ended() && handshaking.closedByServer(); }));
  RawPeer late(port);
  EXPECT_FALSE(late.connected);
  EXPECT_TRUE(errors.empty());
}

TEST_F(SecureServerTest, DroppingTheServerClosesPhonesWithoutCallingBack) {
  Phone& a = connectAndSettle("Phone A", true);
  server.reset();
  ASSERT_TRUE(waitFor([&] { return a.ended(); }));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(bonjour.current());
}

TEST_F(SecureServerTest, RestartIgnoresTheOldListenerAndRenamesAreOnlyLogged) {
  // Two starts in a row: only the second listener reports.
  listened.clear();
  server->start(key, "Studio 2", 0);
  server->start(key, "Studio 3", 0);
  ASSERT_TRUE(waitFor([&] { return !listened.empty(); }));
  loop.runUntilIdle();
  EXPECT_EQ(listened.size(), 1u);
  EXPECT_EQ(server->hostName(), "Studio 3");
  ASSERT_TRUE(bonjour.current());
  EXPECT_EQ(bonjour.current()->name, "Studio 3");
  EXPECT_EQ(bonjour.current()->port, listened.back());

  // A name collision renames the advertisement; the listener carries on.
  bonjour.collide();
  loop.runUntilIdle();
  EXPECT_EQ(bonjour.current()->name, "Studio 3 #2");
  EXPECT_TRUE(server->isListening());
  EXPECT_TRUE(errors.empty());
  bool logged = false;
  for (const auto& entry : log.journalEntries()) {
    logged = logged || entry.message.find("Studio 3 #2") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(SecureServerTest, AbsentOrFailingBonjourNeverFailsTheListener) {
  bonjour.setDaemonRunning(false);
  server->start(key, "Studio", 0);
  ASSERT_TRUE(waitFor([&] { return listened.size() == 2; }));
  port = listened.back();
  bonjour.fail("Daemon not running");
  loop.runUntilIdle();
  EXPECT_TRUE(server->isListening());
  EXPECT_TRUE(errors.empty());
  connectAndSettle("Phone A", true);
  EXPECT_EQ(clients.size(), 1u);
  // Advertised again (every 30 s, and for each phone): the same state is said
  // once in the log, and again after another.
  const auto said = [&](const std::string& words) {
    int count = 0;
    for (const auto& entry : log.journalEntries())
      count += entry.message.find(words) != std::string::npos;
    return count;
  };
  server->setHostName("Studio 1");
  loop.runUntilIdle();
  const int unavailable = said("Bonjour is unavailable");
  EXPECT_GE(unavailable, 1);
  for (int i = 0; i < 3; ++i) {
    server->setHostName("Studio " + std::to_string(i));
    server->setHostName("Studio");
    loop.runUntilIdle();
  }
  EXPECT_EQ(said("Bonjour is unavailable"), unavailable) << "said once";
  bonjour.setDaemonRunning(true);
  server->setHostName("Studio 9");
  loop.runUntilIdle();
  EXPECT_EQ(said("Advertising \"Studio 9\""), 1);
  bonjour.setDaemonRunning(false);
  server->setHostName("Studio");
  loop.runUntilIdle();
  EXPECT_EQ(said("Bonjour is unavailable"), unavailable + 1) << "said again after a change";
}

TEST_F(SecureServerTest, ListenerThatCannotStartThrowsItsOwnError) {
  // The port is taken by the running server.
  auto second = makeServer();
  try {
    second->start(key, "Studio", port);
    ADD_FAILURE() << "no exception";
  } catch (const NetException& e) {
    EXPECT_EQ(e.error, NetError::posix(EADDRINUSE));
    EXPECT_STREQ(e.what(), "Address already in use");
    EXPECT_FALSE(isListenerNetworkUnavailable(e.error));
  }
  EXPECT_FALSE(second->isListening());
  loop.runUntilIdle();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(networkUnavailable, 0);
  EXPECT_TRUE(server->isListening()) << "the first one is untouched";
}

TEST_F(SecureServerTest, KeyOfAnotherLengthThrowsBeforeListening) {
  std::array<std::uint8_t, 31> shortKey{};
  try {
    server->start(shortKey, "Studio", 0);
    ADD_FAILURE() << "no exception";
  } catch (const KivProtocolException& e) {
    EXPECT_EQ(e.error, KivProtocolError::invalidPairing);
  }
  EXPECT_FALSE(server->isListening());
}

}  // namespace
}  // namespace kiv
