// The real server on a real loop under loads that once held the loop for a
// long turn: keyless connections that send a huge hello one byte per record,
// a key holder that keeps sending after the server closed it, and a message
// at the frame limit. A phone in session pings the computer all along, from
// a loop of its own in another thread, as a separate device does.
//
// Each test prints the loop's worst turn (wall and the loop thread's CPU
// time) and the phone's ping round trips. The assertions are the ones that
// hold on a loaded two-core machine under AddressSanitizer: what was refused
// and why, that the phone stayed, and a CPU bound per turn far above what the
// bounded work costs and far below what the unbounded work did.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SecureChannelTestSupport.h"
#include "platform/bonjour/SimulatedBonjour.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/GracefulClose.h"
#include "platform/net/TlsHelloGuard.h"
#include "platform/net/TlsStream.h"
#include "protocol/KivFraming.h"
#include "tests/support/LoopTurns.h"
#include "transport/KivSecureServer.h"

namespace kiv {
namespace {

using namespace channeltest;

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A phone in session on a loop of its own in another thread: connects with the
// key, says hello and pings the computer every 10 ms, timing each answer.
class PingingPhone {
 public:
  PingingPhone(std::array<std::uint8_t, 32> key, std::uint16_t port)
      : thread_([this, key, port] { run(key, port); }) {}
  ~PingingPhone() { stop(); }

  bool connected() const { return connected_.load(); }
  // The connection ended before `stop`.
  bool dropped() const { return dropped_.load(); }
  // Stops pinging, closes and waits for the thread; the figures are final then.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& roundTrips() const { return roundTrips_; }

 private:
  void run(std::array<std::uint8_t, 32> key, std::uint16_t port) {
    MainLoop loop;
    auto channel =
        SecureChannel::connectTo(loop, *SocketAddress::numeric("127.0.0.1", port),
                                 SecureChannel::makeClientParameters(key), plainHello("Pinger"));
    std::map<std::uint64_t, double> sent;
    channel->onMessage = [&](const KivMessage& message) {
      auto* pong = message.get<KivMessage::Pong>();
      if (!pong) return;
      auto it = sent.find(pong->value);
      if (it == sent.end()) return;  // the answer to a liveness probe
      roundTrips_.push_back(monotonicSeconds() - it->second);
      sent.erase(it);
    };
    channel->onState = [&](const KivConnectionState& state) {
      if (state.kind == KivConnectionState::Kind::connected) connected_ = true;
      if (state.isFinal() && !stop_.load()) dropped_ = true;
    };
    channel->start();
    std::uint64_t next = 1;
    auto tick = loop.every(0.01, [&] {
      if (stop_.load()) {
        loop.quit();
        return;
      }
      if (channel->state().kind != KivConnectionState::Kind::connected) return;
      sent[next] = monotonicSeconds();
      channel->send(ping(next++));
    });
    loop.run();
    tick.cancel();
    channel->close(KivConnectionState::disconnected());
    loop.runUntilIdle();
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> dropped_{false};
  std::vector<double> roundTrips_;  // read after the thread has ended
  std::thread thread_;
};

// A blocking TCP connection to the server's loopback port from `from`.
int dial(std::uint16_t port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes` unless the peer ends the connection first, giving up
// after `seconds`. Returns the bytes written.
std::size_t writeAll(int fd, const std::string& bytes, double seconds) {
  const double end = monotonicSeconds() + seconds;
  std::size_t offset = 0;
  while (offset < bytes.size() && monotonicSeconds() < end) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 50) <= 0) continue;
    ssize_t n =
        ::send(fd, bytes.data() + offset, std::min<std::size_t>(bytes.size() - offset, 65536),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
  }
  return offset;
}

// Waits until the server ends the connection (end of stream or reset), for
// at most `seconds`; what it sends meanwhile is read and dropped.
void waitForEnd(int fd, double seconds) {
  const double end = monotonicSeconds() + seconds;
  char buffer[4096];
  while (monotonicSeconds() < end) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

// The largest ClientHello a TLS 1.2 peer can make: 32,767 cipher suites and a
// padding extension that fills the extensions' 16-bit length.
std::string hugeClientHello() {
  std::string body;
  body += "\x03\x03";
  body.append(32, '\x5A');  // random
  body += '\0';             // no session id
  const std::size_t suites = 32'767;
  body += static_cast<char>((suites * 2) >> 8);
  body += static_cast<char>((suites * 2) & 0xFF);
  for (std::size_t i = 0; i + 1 < suites; ++i) body += "\xC0\x2F";
  body.append("\x00\xA8", 2);
  body.append("\x01\x00", 2);  // null compression
  const std::size_t padding = 65'535 - 4;
  body += "\xFF\xFF";
  body.append("\x00\x15", 2);  // padding extension
  body += static_cast<char>(padding >> 8);
  body += static_cast<char>(padding & 0xFF);
  body.append(padding, '\0');
  std::string message;
  message += '\x01';
  message += static_cast<char>(body.size() >> 16);
  message += static_cast<char>((body.size() >> 8) & 0xFF);
  message += static_cast<char>(body.size() & 0xFF);
  return message + body;
}

// `message` as TLS handshake records of one byte each.
std::string oneBytePerRecord(const std::string& message) {
  std::string wire;
  wire.reserve(message.size() * 6);
  for (char byte : message) {
    wire.append("\x16\x03\x01\x00\x01", 5);
    wire += byte;
  }
  return wire;
}

// A device with the pairing key on a blocking OpenSSL connection of its own,
// for a thread that plays it: what it writes goes out whole.
class KeyHolder {
 public:
  KeyHolder(const std::array<std::uint8_t, 32>& key, std::uint16_t port, const std::string& from)
      : context_(SecureChannel::makeClientParameters(key).tls) {
    fd_ = dial(port, from);
    if (fd_ < 0) return;
    timeval limit{10, 0};  // nothing here waits for ever
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(context_->get()));
    SSL_set_fd(ssl_.get(), fd_);
    secured_ = SSL_connect(ssl_.get()) == 1;
  }
  ~KeyHolder() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool secured() const { return secured_; }
  int fd() const { return fd_; }

  bool write(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      int n = SSL_write(ssl_.get(), bytes.data() + offset,
                        static_cast<int>(std::min<std::size_t>(bytes.size() - offset, 1 << 20)));
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Writes `bytes` and reads the computer's messages at the same time, handing
  // each to `onMessage` until it answers true, the connection ends, or nothing
  // moves for 10 s. `allowed`, when given, says how much of `bytes` may be
  // written so far (it may only grow); the writing waits for it.
  void exchange(const std::string& bytes, const std::function<bool(const KivMessage&)>& onMessage,
                const std::function<std::size_t()>& allowed = nullptr) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::size_t written = 0;
    std::vector<std::uint8_t> incoming;
    std::vector<std::uint8_t> buffer(16 * 1024);
    for (;;) {
      bool moved = false;
      const std::size_t limit = allowed ? std::min(allowed(), bytes.size()) : bytes.size();
      if (written < limit) {
        const int n =
            SSL_write(ssl_.get(), bytes.data() + written,
                      static_cast<int>(std::min<std::size_t>(limit - written, 16 * 1024)));
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          moved = true;
        } else if (!wouldBlock(n)) {
          return;
        }
      }
      const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        incoming.insert(incoming.end(), buffer.begin(), buffer.begin() + n);
        moved = true;
        std::size_t at = 0;
        while (incoming.size() - at >= 4) {
          const std::size_t length =
              decodeWireLength(std::span<const std::uint8_t>(incoming.data() + at, 4));
          if (incoming.size() - at - 4 < length) break;
          const KivMessage message = decodeWireBody(
              std::vector<std::uint8_t>(incoming.begin() + static_cast<long>(at + 4),
                                        incoming.begin() + static_cast<long>(at + 4 + length)));
          at += 4 + length;
          if (onMessage(message)) return;
        }
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<long>(at));
      } else if (!wouldBlock(n)) {
        return;
      }
      if (!moved) {
        pollfd p{fd_, static_cast<short>(POLLIN | (written < limit ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10'000) != 1) return;
      }
    }
  }

  // The next whole message from the computer; none when the connection ends
  // or nothing comes for 10 s.
  std::optional<KivMessage> read() {
    auto exactly = [this](std::size_t count) -> std::optional<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> bytes(count);
      std::size_t filled = 0;
      while (filled < count) {
        int n = SSL_read(ssl_.get(), bytes.data() + filled, static_cast<int>(count - filled));
        if (n <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(n);
      }
      return bytes;
    };
    auto header = exactly(4);
    if (!header) return std::nullopt;
    auto body = exactly(decodeWireLength(*header));
    if (!body) return std::nullopt;
    return decodeWireBody(*body);
  }

 private:
  bool wouldBlock(int result) {
    const int error = SSL_get_error(ssl_.get(), result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  std::shared_ptr<const TlsContext> context_;
  int fd_ = -1;
  SslPtr ssl_;
  bool secured_ = false;
};

class ServerUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 1);
    server = KivSecureServer::make(loop, bonjour.port());
    server->listenScope = TcpListener::Scope::loopback;
    server->onListening = [this](std::uint16_t p) { port = p; };
    // The server's own TLS channels, with each stream's failure recorded.
    server->channelMaker = [this](UniqueFd socket, SocketAddress peer,
                                  const SecureChannel::Parameters& parameters) {
      auto stream =
          TlsStream::accepted(loop, std::move(socket), peer, parameters.tls, parameters.tcp);
      streams.push_back({peer, stream});
      NetConnection connection = TlsStream::port(stream);
      // Counts what each completed receive brought, and the receives, by peer.
      auto receive = connection.receive;
      connection.receive = [this, receive, peer](std::size_t count,
                                                 std::function<void(NetReceiveResult)> done) {
        receive(count, [this, peer, done](NetReceiveResult result) {
          receivedBy[peer.hostText()] += result.data.size();
          ++receivesBy[peer.hostText()];
          done(std::move(result));
        });
      };
      auto install = connection.setStateHandler;
      connection.setStateHandler = [this,
                                    install](std::function<void(NetConnectionState)> handler) {
        if (!handler) {
          install(nullptr);
          return;
        }
        install([this, handler](NetConnectionState state) {
          if (state.error) failures.push_back(state.error->description);
          handler(state);
        });
      };
      auto channel =
          SecureChannel::make(loop, std::move(connection), SecureChannel::Role::server());
      // The server sets no state handler on a channel it keeps waiting.
      channel->onState = [this](const KivConnectionState& state) {
        if (state.kind == KivConnectionState::Kind::failed) {
          channelFailures.push_back(state.failureMessage);
        }
      };
      return channel;
    };
    server->start(key, "Studio", 0);
    ASSERT_TRUE(loop.runUntil([&] { return port != 0; }, 5));
    phone = std::make_unique<PingingPhone>(key, port);
    ASSERT_TRUE(loop.runUntil([&] { return phone->connected(); }, 10));
  }

  void TearDown() override {
    if (phone) phone->stop();
    server.reset();
    loop.runUntilIdle();
  }

  // A device with the key, on a thread of its own from `from`: writes its
  // hello and `after` in one write, then reads what the computer sends (the
  // busy notice first) and hands each pong's number to `onPong` until that
  // returns true or the connection ends. Sets `done` at its end. `allowed`,
  // when given, says how much of `after` may be written so far.
  std::thread deviceSendingAfterHello(std::string from, std::string after,
                                      std::function<bool(std::uint64_t)> onPong,
                                      std::atomic<bool>& done,
                                      std::function<std::size_t()> allowed = nullptr) {
    return std::thread([this, from, after = std::move(after), onPong, &done, allowed] {
      KeyHolder holder(key, port, from);
      const std::string hello = encodeWireMessage(helloMessage(plainHello("Device")));
      // Answers are read while the writing goes on, as a phone reads them: a
      // peer that reads nothing while the computer answers thousands of
      // messages fills the channel's queue and is let go.
      if (holder.secured()) {
        std::function<std::size_t()> whole;
        if (allowed) whole = [&] { return hello.size() + allowed(); };
        holder.exchange(
            hello + after,
            [&onPong](const KivMessage& message) {
              auto* pong = message.get<KivMessage::Pong>();
              return pong && onPong(pong->value);
            },
            whole);
      }
      done = true;
    });
  }

  // Lets the phone settle, starts the load, runs the loop until `done` or
  // `seconds`, then prints the figures.
  test::LoopTurns measure(const char* what, const std::function<void()>& load,
                          const std::function<bool()>& done, double seconds,
                          const std::function<void()>& afterTurn = nullptr) {
    loop.runUntil([] { return false; }, 0.2);
    // A 10 ms timer beside the load: how late it fires.
    double expected = loop.continuous() + 0.01;
    double late = 0;
    MainLoop::Handle timer = loop.every(0.01, [&] {
      const double now = loop.continuous();
      late = std::max(late, now - expected);
      expected = now + 0.01;
    });
    load();
    test::LoopTurns turns = test::runMeasuringTurns(loop, done, seconds, afterTurn);
    timer.cancel();
    // A little more for the phone's answers in flight.
    loop.runUntil([] { return false; }, 0.2);
    phone->stop();
    const auto& trips = phone->roundTrips();
    double worstTrip = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
    std::printf(
        "%s: worst loop turn %.1f ms wall, %.1f ms CPU over %zu turns; 10 ms timer late by at "
        "most %.1f ms; phone ping p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu pings)\n",
        what, turns.worstWallSeconds * 1e3, turns.worstCpuSeconds * 1e3, turns.rounds, late * 1e3,
        percentile(trips, 0.5) * 1e3, percentile(trips, 0.99) * 1e3, worstTrip * 1e3, trips.size());
    return turns;
  }

  MainLoop loop;
  SimulatedBonjour bonjour{loop};
  std::array<std::uint8_t, 32> key{};
  std::uint16_t port = 0;
  std::vector<std::string> failures;
  // The final states of the server's channels that failed, by their sentence.
  std::vector<std::string> channelFailures;
  // The server's streams with their peers, and what the completed receives
  // brought from each peer address.
  std::vector<std::pair<SocketAddress, std::weak_ptr<TlsStream>>> streams;
  std::map<std::string, std::size_t> receivedBy;
  // The receives completed for each peer address (a message is two: its
  // length, then its body).
  std::map<std::string, std::size_t> receivesBy;
  std::unique_ptr<PingingPhone> phone;
  std::shared_ptr<KivSecureServer> server;
};

TEST_F(ServerUnderLoad, SixtyFourHugeHellosInOneByteRecordsAreRefusedAndHoldNoTurn) {
  const std::string wire = oneBytePerRecord(hugeClientHello());
  constexpr int kConnections = 64;
  std::atomic<int> ended{0};
  std::vector<std::thread> senders;
  auto load = [&] {
    for (int i = 0; i < kConnections; ++i) {
      // Four per address: the whole handshake pool, no connection pushing out another.
      senders.emplace_back([&, i] {
        int fd = dial(port, "127.0.40." + std::to_string(i / 4 + 1));
        if (fd >= 0) {
          writeAll(fd, wire, 15);
          waitForEnd(fd, 15);
          ::close(fd);
        }
        ++ended;
      });
    }
  };
  test::LoopTurns turns = measure(
      "64 huge hellos in one-byte records", load, [&] { return ended.load() == kConnections; }, 40);
  for (auto& sender : senders) sender.join();

  EXPECT_TRUE(turns.done);
  EXPECT_EQ(server->handshakingCount(), 0u);
  const auto refused = std::count(failures.begin(), failures.end(), kTlsHelloTooLarge);
  EXPECT_EQ(refused, kConnections);
  EXPECT_FALSE(phone->dropped());
  EXPECT_FALSE(phone->roundTrips().empty());
  // Bounded, the worst turn (the one that takes in and refuses most of them)
  // costs under 20 ms on a quiet machine and under 50 ms under
  // AddressSanitizer; unbounded, one turn took several seconds.
  EXPECT_LT(turns.worstCpuSeconds, 0.25);
}

TEST_F(ServerUnderLoad, AKeyHolderThatKeepsSendingAfterItsCloseHoldsNoTurn) {
  // A device with the key says hello, then breaks the rules (a second hello),
  // and keeps sending as fast as loopback takes it while the computer drains
  // its connection for the grace period.
  std::atomic<bool> done{false};
  std::atomic<bool> secured{false};
  std::atomic<bool> endedByServer{false};
  std::atomic<std::uint64_t> blasted{0};
  std::thread device;
  auto load = [&] {
    device = std::thread([&] {
      KeyHolder holder(key, port, "127.0.0.2");
      const std::string hello = encodeWireMessage(helloMessage(plainHello("Flooder")));
      if (holder.secured() && holder.write(hello) && holder.write(hello)) {
        secured = true;
        const std::string junk(65'536, 'j');
        const double end = monotonicSeconds() + kGracefulCloseSeconds + 3;
        while (monotonicSeconds() < end) {
          ssize_t n = ::send(holder.fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
          if (n <= 0) {
            endedByServer = true;
            break;
          }
          blasted += static_cast<std::uint64_t>(n);
        }
      }
      done = true;
    });
  };
  test::LoopTurns turns = measure(
      "a key holder sending during the close", load, [&] { return done.load(); }, 20);
  device.join();
  std::printf("  %.0f MB sent after the second hello\n", static_cast<double>(blasted) / 1e6);

  EXPECT_TRUE(turns.done);
  EXPECT_TRUE(secured);
  EXPECT_TRUE(endedByServer) << "closed once the grace period was over";
  EXPECT_GT(blasted.load(), 4u * kGracefulCloseBytesPerTurn);
  EXPECT_FALSE(phone->dropped());
  EXPECT_FALSE(phone->roundTrips().empty());
  // Bounded, a turn drains in well under 10 ms even under AddressSanitizer;
  // unbounded, it took 60 to 200 ms while the device kept up.
  EXPECT_LT(turns.worstCpuSeconds, 0.05);
}

TEST_F(ServerUnderLoad, AMessageAtTheFrameLimitIsReadInSharesBesideTheTimer) {
  // A ping padded with a member nobody reads, up to the frame limit: valid,
  // and answered once the whole of it is in.
  const std::string ping7 = encodeWireMessage(ping(7)).substr(kWireLengthFieldBytes);
  const std::string member = "\"pad\":\"\",";
  const std::size_t padding = kMaxWireBodyBytes - ping7.size() - member.size();
  std::string body = "{\"pad\":\"" + std::string(padding, 'p') + "\"," + ping7.substr(1);
  ASSERT_EQ(body.size(), kMaxWireBodyBytes);
  ASSERT_EQ(decodeWireBody(std::vector<std::uint8_t>(body.begin(), body.end())).kind(),
            KivMessageKind::ping);
  const std::string frame = framed(body);
  const std::string hello = encodeWireMessage(helloMessage(plainHello("Device")));

  std::atomic<bool> done{false};
  std::atomic<bool> answered{false};
  std::thread device;
  auto load = [&] {
    device = deviceSendingAfterHello(
        "127.0.0.3", frame, [&](std::uint64_t value) { return answered = value == 7; }, done);
  };
  // What the server has read of the device's messages after each turn.
  std::size_t before = 0;
  std::size_t mostInATurn = 0;
  auto afterTurn = [&] {
    std::size_t now = receivedBy["127.0.0.3"];
    for (const auto& [peer, weak] : streams) {
      auto stream = weak.lock();
      if (stream && peer.hostText() == "127.0.0.3") now += stream->receivedBytes();
    }
    mostInATurn = std::max(mostInATurn, now - before);
    before = now;
  };
  test::LoopTurns turns = measure(
      "a 4 MiB message", load, [&] { return done.load(); }, 20, afterTurn);
  device.join();
  std::printf("  at most %zu KiB of it read in one turn\n", mostInATurn / 1024);

  EXPECT_TRUE(turns.done);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(phone->dropped());
  EXPECT_EQ(receivedBy["127.0.0.3"], hello.size() + frame.size()) << "all of it counted";
  EXPECT_LE(mostInATurn, TlsStream::kReadBytesPerTurn);
  // Reading costs a fraction of a millisecond a turn. The turn that decodes
  // the whole message is one piece of work: about 6 ms on a quiet machine, 50
  // to 70 ms under AddressSanitizer, and several times that on a loaded
  // machine (340 ms was seen beside a full test run), so it is only kept from
  // growing without bound; every other turn is a share of the reading.
  std::printf("  the decoding turn took %.1f ms CPU, the next worst %.1f ms\n",
              turns.worstCpuSeconds * 1000, turns.nextWorstCpuSeconds * 1000);
  EXPECT_LT(turns.nextWorstCpuSeconds, 0.25);
  EXPECT_LT(turns.worstCpuSeconds, 1.0);
}

TEST_F(ServerUnderLoad, DecodingAMessageAtTheFrameLimitCostsNoMoreThanReadingIt) {
  // The loop's work on one message at the frame limit is reading it (a share
  // a turn: decrypting, and any filling of the buffer before each read) and
  // then, in the turn that completes it, decoding it (the structure count,
  // the parser, any copy made for the parser). Decoding in place looks at
  // each byte a few times at most and copies none: that turn costs about
  // what the reading cost (0.7 to 1.1 times, under AddressSanitizer and on a
  // loaded machine alike); zero-filling the buffer, copying the body for the
  // parser and counting its structure byte by byte made it 3 to 3.5 times.
  // Both figures are the same thread's CPU in the same run, so a slow or
  // busy machine slows both alike. (A body that fails decoding is left out:
  // its turn also tears the channel down, whose cost under AddressSanitizer
  // depends on what the process freed before.)
  const std::string ping7 = encodeWireMessage(ping(7)).substr(kWireLengthFieldBytes);
  const std::string member = "{\"pad\":\"\",";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a ping padded with spaces", ping7 + std::string(kMaxWireBodyBytes - ping7.size(), ' ')},
      {"a ping with a 4 MB string member",
       "{\"pad\":\"" + std::string(kMaxWireBodyBytes - member.size() - ping7.size() + 1, 'p') +
           "\"," + ping7.substr(1)},
  };
  loop.runUntil([] { return false; }, 0.2);
  int device = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.body.size(), kMaxWireBodyBytes);
    const std::string from = "127.0.0." + std::to_string(device++);
    std::atomic<bool> done{false};
    bool answered = false;
    std::thread sender = deviceSendingAfterHello(
        from, framed(c.body), [&](std::uint64_t value) { return answered = value == 7; }, done);
    // The loop thread's CPU in each turn that took in bytes of the device.
    std::vector<double> turnsWithBytes;
    double cpuBefore = test::clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::size_t bytesBefore = 0;
    auto afterTurn = [&] {
      const double cpu = test::clockSeconds(CLOCK_THREAD_CPUTIME_ID);
      std::size_t bytes = receivedBy[from];
      for (const auto& [peer, weak] : streams) {
        auto stream = weak.lock();
        if (stream && peer.hostText() == from) bytes += stream->receivedBytes();
      }
      if (bytes != bytesBefore) turnsWithBytes.push_back(cpu - cpuBefore);
      bytesBefore = bytes;
      cpuBefore = cpu;
    };
    const test::LoopTurns turns = test::runMeasuringTurns(
        loop, [&] { return done.load(); }, 60, afterTurn);
    sender.join();
    ASSERT_TRUE(turns.done);
    EXPECT_TRUE(answered);
    EXPECT_GE(bytesBefore, kMaxWireBodyBytes);
    ASSERT_GE(turnsWithBytes.size(), kMaxWireBodyBytes / TlsStream::kReadBytesPerTurn);
    // The turn that completes the message decodes it: the costliest of them.
    const auto decoding = std::max_element(turnsWithBytes.begin(), turnsWithBytes.end());
    double reading = 0;
    for (auto turn = turnsWithBytes.begin(); turn != turnsWithBytes.end(); ++turn) {
      if (turn != decoding) reading += *turn;
    }
    std::printf("%s: decoding took %.2f ms of CPU, reading %.2f ms over %zu turns\n", c.what,
                *decoding * 1e3, reading * 1e3, turnsWithBytes.size() - 1);
    EXPECT_LT(*decoding, 2 * reading);
  }
  EXPECT_TRUE(channelFailures.empty());
}

TEST_F(ServerUnderLoad, TenThousandPingsInABurstAreAnsweredInManyShortTurns) {
  // Small messages cost per message (each ping is parsed and answered with a
  // write of its own), so a turn's share of bytes holds thousands of them.
  constexpr std::size_t kPings = 10'000;
  // The computer queues each answer on the channel, and a channel whose queue
  // passes 128 entries is closed as one that cannot keep up with its input.
  // So a device may be at most that far ahead of the answers it has read: one
  // that wrote all 10,000 at once was let go whenever its thread stood still
  // for a few of the server's turns under load. 96 ahead still gives every
  // turn more than its share.
  constexpr std::size_t kAhead = 96;
  static_assert(kAhead > TlsStream::kReceivesPerTurn / 2 &&
                kAhead + 2 < SecureChannel::kMaxQueuedEntries);
  std::string pings;
  std::vector<std::size_t> endOf{0};  // the bytes up to the end of each ping
  for (std::size_t i = 1; i <= kPings; ++i) {
    pings += encodeWireMessage(ping(i));
    endOf.push_back(pings.size());
  }

  std::atomic<bool> done{false};
  std::atomic<std::size_t> answered{0};
  std::thread device;
  auto load = [&] {
    // The answers come in order.
    device = deviceSendingAfterHello(
        "127.0.0.4", pings,
        [&](std::uint64_t value) { return value == answered + 1 && ++answered == kPings; }, done,
        [&] { return endOf[std::min(answered.load() + kAhead, kPings)]; });
  };
  // The most of the device's messages the server took in one turn.
  std::size_t before = 0;
  std::size_t mostInATurn = 0;
  auto afterTurn = [&] {
    const std::size_t now = receivesBy["127.0.0.4"] / 2;
    mostInATurn = std::max(mostInATurn, now - before);
    before = now;
  };
  test::LoopTurns turns = measure(
      "10,000 pings in a burst", load, [&] { return done.load(); }, 30, afterTurn);
  device.join();
  std::printf("  at most %zu messages taken in one turn\n", mostInATurn);

  EXPECT_TRUE(turns.done);
  EXPECT_EQ(answered.load(), kPings) << (channelFailures.empty() ? "" : channelFailures.back());
  EXPECT_FALSE(phone->dropped());
  EXPECT_FALSE(phone->roundTrips().empty());
  EXPECT_LE(mostInATurn, TlsStream::kReceivesPerTurn / 2);
  // Bounded, a turn answers its share in under 10 ms even under
  // AddressSanitizer. Unbounded, a turn takes all the device has sent: more
  // than its share, caught above (all 10,000 at once took 600 ms under it).
  EXPECT_LT(turns.worstCpuSeconds, 0.1);
}

}  // namespace
}  // namespace kiv
