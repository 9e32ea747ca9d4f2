// The listening socket under the server: dual-stack accepting, errors as states,
// cancellation.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/net/TcpListener.h"
#include "protocol/KivPeerAddress.h"
#include "tests/support/TimerLag.h"

namespace kiv {
namespace {

// Connects to the loopback address of `family`; -1 when that family is unusable.
UniqueFd connectLoopback(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int result;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Emptying the descriptor on failure gives callers one thing to test for a missing address
  // family and for a refused connection alike. The connect blocks, but it returns once the kernel
  // has queued the connection, so it succeeds before the loop has run the listener's accept.
  if (result != 0) fd.reset();
  return fd;
}

// Keeps what a listener reports, in order. The handlers capture `this`, so a Recorder must stay at
// its address for as long as the listener can call them. Holding the accepted sockets keeps the
// connections open and lets a test inspect their flags.
struct Recorder {
  std::vector<TcpListenerState> states;
  std::vector<SocketAddress> peers;
  std::vector<UniqueFd> sockets;

  void attach(TcpListener& listener) {
    listener.onState = [this](TcpListenerState s) { states.push_back(s); };
    listener.onConnection = [this](UniqueFd fd, SocketAddress peer) {
      sockets.push_back(std::move(fd));
      peers.push_back(peer);
    };
  }
};

TEST(SecureServerListener, AcceptsIPv4AndIPv6OnOneDualStackSocket) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
  // number is read back from `port()`.
  TcpListener listener(loop, {0, TcpListener::Scope::any, 16});
  Recorder recorder;
  recorder.attach(listener);
  ASSERT_FALSE(listener.start());
  EXPECT_TRUE(recorder.states.empty());  // reported from the loop, not inside start
  ASSERT_TRUE(loop.runUntil([&] { return !recorder.states.empty(); }, 5.0));
  ASSERT_EQ(recorder.states[0].kind, TcpListenerState::Kind::ready);
  ASSERT_TRUE(listener.port());
  EXPECT_NE(*listener.port(), 0);

  UniqueFd v4 = connectLoopback(AF_INET, *listener.port());
  ASSERT_TRUE(v4);
  ASSERT_TRUE(loop.runUntil([&] { return recorder.peers.size() == 1; }, 5.0));
  // An IPv4 peer arrives IPv4-mapped; the peer rules judge it as the IPv4 address.
  auto endpoint = KivEndpoint::fromSocketAddress(recorder.peers[0].get(), recorder.peers[0].length);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(isPrivateEndpoint(endpoint));
  EXPECT_EQ(std::get<KivEndpoint::HostPort>(endpoint->value).host,
            (decltype(KivEndpoint::HostPort::host){IPv4Bytes{127, 0, 0, 1}}));

  UniqueFd v6 = connectLoopback(AF_INET6, *listener.port());
  // A machine without IPv6 loopback skips this half, and the test then rests on the IPv4 peer
  // alone.
  if (v6) {
    ASSERT_TRUE(loop.runUntil([&] { return recorder.peers.size() == 2; }, 5.0));
    EXPECT_EQ(recorder.peers[1].family(), AF_INET6);
  }
  // Accepted sockets are the receiver's and non-blocking.
  for (const auto& fd : recorder.sockets) {
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(SecureServerListener, PortInUseIsReturnedByStartAndCancelStopsAccepting) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  TcpListener first(loop, {0, TcpListener::Scope::loopback, 16});
  Recorder one;
  one.attach(first);
  ASSERT_FALSE(first.start());
  ASSERT_TRUE(loop.runUntil([&] { return !one.states.empty(); }, 5.0));
  std::uint16_t port = *first.port();

  // `first` still holds this port, so binding it again has to fail.
  TcpListener second(loop, {port, TcpListener::Scope::loopback, 16});
  Recorder two;
  two.attach(second);
  std::optional<NetError> error = second.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, NetError::posix(EADDRINUSE));
  EXPECT_FALSE(second.port());
  // Draining the loop gives a state that was wrongly posted by the failed start the chance to show
  // up before the check.
  loop.runUntilIdle();
  EXPECT_TRUE(two.states.empty()) << "the caller reports it; no state follows";
  second.cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(two.states.empty());

  // The second cancel must add nothing: the two states expected below are ready and one cancelled.
  first.cancel();
  first.cancel();
  loop.runUntilIdle();
  ASSERT_EQ(one.states.size(), 2u);
  EXPECT_EQ(one.states[1].kind, TcpListenerState::Kind::cancelled);
  EXPECT_FALSE(connectLoopback(AF_INET, port));
}

TEST(SecureServerListener, ConnectionCallbackMayDestroyTheListener) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  auto listener = std::make_unique<TcpListener>(
      loop, TcpListener::Options{0, TcpListener::Scope::loopback, 16});
  int accepted = 0;
  listener->onConnection = [&](UniqueFd, SocketAddress) {
    ++accepted;
    // This destroys the listener and with it the `onConnection` function now running, so the count
    // goes up first and nothing captured is touched afterwards.
    listener.reset();
  };
  ASSERT_FALSE(listener->start());
  std::uint16_t port = *listener->port();
  // Both connections are queued in the kernel before the loop runs, so the second is already
  // waiting when the first one's callback destroys the listener. The count must then stay at 1.
  UniqueFd a = connectLoopback(AF_INET, port);
  UniqueFd b = connectLoopback(AF_INET, port);
  ASSERT_TRUE(loop.runUntil([&] { return accepted > 0; }, 5.0));
  loop.runUntilIdle();
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(listener);
}

TEST(SecureServerListener, AFloodOfConnectionsIsAcceptedOneBatchPerRound) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  TcpListener listener(loop, {0, TcpListener::Scope::loopback});
  const std::size_t batch = TcpListener::Options{}.acceptBatch;
  std::size_t accepted = 0;
  listener.onConnection = [&](UniqueFd, SocketAddress) { ++accepted; };
  ASSERT_FALSE(listener.start());
  const std::uint16_t port = *listener.port();

  // A timer that comes round every round of the loop counts the connections
  // accepted since its last turn.
  std::size_t atLastTick = 0;
  std::size_t mostBetweenTicks = 0;
  MainLoop::Handle tick;
  // A std::function, so that the timer's callback can call it again by reference: each firing arms
  // the next one, which gives one tick per round.
  std::function<void()> arm = [&] {
    tick = loop.after(0, [&] {
      mostBetweenTicks = std::max(mostBetweenTicks, accepted - atLastTick);
      atLastTick = accepted;
      arm();
    });
  };
  arm();

  // The kernel queues the whole flood before the listener looks.
  const std::size_t flood = batch * 4 + 7;
  std::vector<UniqueFd> peers;
  for (std::size_t i = 0; i < flood; ++i) {
    peers.push_back(connectLoopback(AF_INET, port));
    ASSERT_TRUE(peers.back()) << i;
  }
  ASSERT_TRUE(loop.runUntil([&] { return accepted == flood; }, 10.0));
  // The loop stops as soon as the last connection is counted, perhaps before another tick, so the
  // connections since the last tick are added here.
  mostBetweenTicks = std::max(mostBetweenTicks, accepted - atLastTick);
  EXPECT_LE(mostBetweenTicks, batch);
  tick.cancel();
}

// A figure, run by hand: peers that reconnect as fast as they are closed,
// against a 10 ms timer on a real loop, with unbounded accepting and with
// batches. Prints the timer's worst delay for each.
TEST(SecureServerListener, DISABLED_ReconnectFloodTrial) {
  // The largest size_t stands for no limit; the second pass uses the default batch for comparison.
  for (std::size_t batch :
       {std::numeric_limits<std::size_t>::max(), TcpListener::Options{}.acceptBatch}) {
    MainLoop loop;
    TcpListener listener(loop, {0, TcpListener::Scope::loopback, SOMAXCONN, batch});
    // A plain counter is enough because the callback runs on the loop's thread; the flooders share
    // only `stop`.
    std::size_t accepted = 0;
    listener.onConnection = [&](UniqueFd, SocketAddress) { ++accepted; };
    ASSERT_FALSE(listener.start());
    const std::uint16_t port = *listener.port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t) {
      flooders.emplace_back([&] {
        while (!stop.load()) {
          // The descriptor closes at the end of each pass and the accepting side drops its own at
          // once, so every pass is a new connection. A failed connect pauses for 1 ms instead of
          // spinning.
          UniqueFd peer = connectLoopback(AF_INET, port);
          if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    const double worst = test::runMeasuringTimerLag(loop, 3.0);
    stop = true;
    // The threads hold references to `stop` and `port`, so they must end before this pass's locals
    // go.
    for (auto& flooder : flooders) flooder.join();
    std::printf("reconnect flood, batch %s: %zu accepted in 3 s, worst timer delay %.1f ms\n",
                batch == std::numeric_limits<std::size_t>::max() ? "unbounded"
                                                                 : std::to_string(batch).c_str(),
                accepted, worst * 1000);
  }
}

}  // namespace
}  // namespace kiv
