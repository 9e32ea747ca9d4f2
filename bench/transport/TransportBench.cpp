// The secure channel against raw OpenSSL over loopback TLS, in one run:
//
//   tls_throughput  200 KB `frame` messages from a server channel to a phone
//                   channel (encode, queue, TLS, decode, validate), against
//                   SSL_write/SSL_read of the same wire bytes. Also run with
//                   the kernel's unsent backlog unbounded, and the lag from
//                   "frame writable" to "the phone has it" is reported for both.
//   ping_rtt        a phone's ping answered by the server channel's pong,
//                   against a raw OpenSSL echo of the same bytes.
//
// Each side runs on its own thread (its own MainLoop for the channels,
// blocking sockets for the raw peers), as the two ends of a real connection.
// The output ends with "ratio <name> <ours / raw>" lines (time ratios: lower
// is better for us).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TcpOptions.h"
#include "platform/net/TlsContext.h"
#include "platform/net/UniqueFd.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessage.h"
#include "transport/SecureChannel.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 200 * 1024;
constexpr int kFramesPerIteration = 100;
constexpr int kPingsPerIteration = 1000;

// Seconds per unit of work, by benchmark name.
std::map<std::string, double> results;

const std::vector<std::uint8_t>& pairingKey() {
  static const std::vector<std::uint8_t> key(32, 0x3C);
  return key;
}

KivMessage frameMessage() {
  std::vector<std::uint8_t> jpeg(kFrameBytes);
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 131 + 7);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  KivFrame frame;
  frame.jpeg = Bytes(std::move(jpeg));
  frame.width = 1280;
  frame.height = 720;
  frame.streamID = Uuid::random();
  frame.sequence = 1;
  return KivMessage{KivMessage::Frame{frame}};
}

KivClientInfo phoneHello() {
  KivClientInfo hello;
  hello.name = "Bench iPhone";
  hello.version = 1;
  hello.videoCodecs = std::vector<std::string>{"hevc"};
  return hello;
}

// A blocking listening socket on 127.0.0.1.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4) != 0)
      throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  SocketAddress address() const { return *SocketAddress::numeric("127.0.0.1", port); }
  std::pair<UniqueFd, SocketAddress> accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int client = ::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) throw std::runtime_error("accept");
    return {UniqueFd(client), SocketAddress::from(reinterpret_cast<sockaddr*>(&peer), length)};
  }
};

// ---------------------------------------------------------------------------
// Channels: the Mac's end on its own thread and loop, the phone's on this one.

class ChannelPair {
 public:
  explicit ChannelPair(TcpOptions macTcp) {
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    macThread_ = std::thread([this, macTcp, &ready] {
      auto accepted = listener_.accept();
      auto parameters = SecureChannel::makeParameters(pairingKey(), false);
      parameters.tcp = macTcp;
      mac_ =
          SecureChannel::accepted(macLoop_, std::move(accepted.first), accepted.second, parameters);
      mac_->onAuthenticated = [&ready](const std::shared_ptr<SecureChannel>&) {
        ready.set_value();
      };
      mac_->onFrameWritable = [this] {
        writableAt_.push_back(Clock::now());
        sendFrame();
      };
      mac_->start();
      macLoop_.run();
      mac_->close(KivConnectionState::disconnected());
      mac_.reset();
    });
    phone_ =
        SecureChannel::connectTo(phoneLoop_, listener_.address(),
                                 SecureChannel::makeClientParameters(pairingKey()), phoneHello());
    phone_->onMessage = [this](const KivMessage& message) {
      if (message.is<KivMessage::Frame>()) {
        arrivedAt_.push_back(Clock::now());
        ++framesReceived_;
      } else if (auto* pong = message.get<KivMessage::Pong>()) {
        lastPong_ = pong->value;
      }
    };
    phone_->start();
    while (readyFuture.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      phoneLoop_.runUntil([] { return false; }, 0.01);
    }
    if (!phoneLoop_.runUntil([this] { return phone_->state() == KivConnectionState::connected(); },
                             10))
      throw std::runtime_error("phone did not connect");
  }

  ~ChannelPair() {
    macLoop_.quit();
    macThread_.join();
    phone_->close(KivConnectionState::disconnected());
  }

  // Sends `count` frames, each once the previous one was written; returns
  // seconds until the phone has them all, and the mean writable-to-arrival lag.
  std::pair<double, double> burst(int count) {
    writableAt_.clear();
    arrivedAt_.clear();
    framesReceived_ = 0;
    auto start = Clock::now();
    macLoop_.post([this, count] {
      framesLeft_ = count;
      sendFrame();
    });
    if (!phoneLoop_.runUntil([&] { return framesReceived_ == count; }, 120))
      throw std::runtime_error("frames did not arrive");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the Mac's loop finish its callbacks before reading its times.
    std::promise<void> settled;
    macLoop_.post([&settled] { settled.set_value(); });
    settled.get_future().wait();
    double lag = 0;
    std::size_t n = std::min(writableAt_.size(), arrivedAt_.size());
    for (std::size_t i = 0; i < n; ++i) {
      lag += std::chrono::duration<double>(arrivedAt_[i] - writableAt_[i]).count();
    }
    return {seconds, n ? lag / static_cast<double>(n) : 0};
  }

  // Seconds for one ping answered by a pong.
  double ping(std::uint64_t n) {
    auto start = Clock::now();
    phone_->send(KivMessage{KivMessage::Ping{n}});
    if (!phoneLoop_.runUntil([&] { return lastPong_ == n; }, 10))
      throw std::runtime_error("no pong");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void sendFrame() {  // Mac thread
    if (framesLeft_ == 0) return;
    --framesLeft_;
    if (!mac_->send(frame_)) throw std::runtime_error("frame refused");
  }

  Listener listener_;
  KivMessage frame_ = frameMessage();
  MainLoop macLoop_;
  MainLoop phoneLoop_;
  std::thread macThread_;
  std::shared_ptr<SecureChannel> mac_;         // Mac thread only
  std::shared_ptr<SecureChannel> phone_;       // this thread only
  int framesLeft_ = 0;                         // Mac thread
  std::vector<Clock::time_point> writableAt_;  // Mac thread
  std::vector<Clock::time_point> arrivedAt_;
  int framesReceived_ = 0;
  std::uint64_t lastPong_ = ~std::uint64_t{0};
};

// ---------------------------------------------------------------------------
// Raw OpenSSL: blocking sockets, the server on its own thread.

void writeAll(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) throw std::runtime_error("SSL_write");
    done += static_cast<std::size_t>(n);
  }
}

void readExactly(SSL* ssl, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    int n = SSL_read(ssl, out + done, static_cast<int>(count - done));
    if (n <= 0) throw std::runtime_error("SSL_read");
    done += static_cast<std::size_t>(n);
  }
}

class RawPair {
 public:
  enum class Mode { stream, echo };

  RawPair(Mode mode, std::string unit) : mode_(mode), unit_(std::move(unit)) {
    serverThread_ = std::thread([this] { serve(); });
    client_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    applyTcpOptions(client_.get(), TcpOptions{.notSentLowWater = std::nullopt});
    SocketAddress address = listener_.address();
    if (::connect(client_.get(), address.get(), address.length) != 0)
      throw std::runtime_error("connect");
    clientSsl_.reset(SSL_new(clientContext_->get()));
    SSL_set_fd(clientSsl_.get(), client_.get());
    if (SSL_connect(clientSsl_.get()) != 1) throw std::runtime_error("SSL_connect");
    buffer_.resize(unit_.size());
  }

  ~RawPair() {
    stop_ = true;
    requests_.release();
    ::shutdown(client_.get(), SHUT_RDWR);
    serverThread_.join();
  }

  // Seconds to receive `count` units written by the server thread.
  double burst(int count) {
    auto start = Clock::now();
    burstCount_ = count;
    requests_.release();
    for (int i = 0; i < count; ++i) readExactly(clientSsl_.get(), buffer_.data(), buffer_.size());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Seconds for one unit echoed back.
  double echo() {
    auto start = Clock::now();
    writeAll(clientSsl_.get(), unit_);
    readExactly(clientSsl_.get(), buffer_.data(), buffer_.size());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void serve() {
    try {
      auto accepted = listener_.accept();
      applyTcpOptions(accepted.first.get(), TcpOptions{.notSentLowWater = std::nullopt});
      SslPtr ssl(SSL_new(serverContext_->get()));
      SSL_set_fd(ssl.get(), accepted.first.get());
      if (SSL_accept(ssl.get()) != 1) return;
      std::vector<std::uint8_t> buffer(unit_.size());
      for (;;) {
        if (mode_ == Mode::stream) {
          requests_.acquire();
          if (stop_) return;
          for (int i = 0; i < burstCount_; ++i) writeAll(ssl.get(), unit_);
        } else {
          readExactly(ssl.get(), buffer.data(), buffer.size());
          writeAll(ssl.get(), std::string(buffer.begin(), buffer.end()));
        }
      }
    } catch (const std::exception&) {
      // The client went away: done.
    }
  }

  Mode mode_;
  std::string unit_;
  Listener listener_;
  std::shared_ptr<const TlsContext> serverContext_ =
      TlsContext::makePsk(TlsRole::server, pairingKey());
  std::shared_ptr<const TlsContext> clientContext_ =
      TlsContext::makePsk(TlsRole::client, pairingKey());
  UniqueFd client_;
  SslPtr clientSsl_;
  std::vector<std::uint8_t> buffer_;
  std::thread serverThread_;
  std::binary_semaphore requests_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> burstCount_{0};
};

// ---------------------------------------------------------------------------
// The Mac's channel on its own thread, and a phone of raw OpenSSL (blocking
// socket, this thread) that reads frames without decoding them, so the
// comparison with raw OpenSSL is about the channel alone.

class MacWithRawPhone {
 public:
  explicit MacWithRawPhone(TcpOptions macTcp) {
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    macThread_ = std::thread([this, macTcp, &ready] {
      auto accepted = listener_.accept();
      auto parameters = SecureChannel::makeParameters(pairingKey(), false);
      parameters.tcp = macTcp;
      mac_ =
          SecureChannel::accepted(macLoop_, std::move(accepted.first), accepted.second, parameters);
      mac_->onAuthenticated = [&ready](const std::shared_ptr<SecureChannel>&) {
        ready.set_value();
      };
      mac_->onFrameWritable = [this] {
        writableAt_.push_back(Clock::now());
        sendFrame();
      };
      mac_->start();
      macLoop_.run();
      mac_->close(KivConnectionState::disconnected());
      mac_.reset();
    });
    phone_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    applyTcpOptions(phone_.get(), TcpOptions{.notSentLowWater = std::nullopt});
    SocketAddress address = listener_.address();
    if (::connect(phone_.get(), address.get(), address.length) != 0)
      throw std::runtime_error("connect");
    phoneSsl_.reset(SSL_new(phoneContext_->get()));
    SSL_set_fd(phoneSsl_.get(), phone_.get());
    if (SSL_connect(phoneSsl_.get()) != 1) throw std::runtime_error("SSL_connect");
    writeAll(phoneSsl_.get(), encodeWireMessage(KivMessage{KivMessage::Hello{phoneHello()}}));
    readyFuture.wait();
  }

  ~MacWithRawPhone() {
    macLoop_.quit();
    macThread_.join();
  }

  // Sends `count` frames from the Mac, each once the previous one was written;
  // returns seconds until the phone has read them all, and the mean lag from
  // "frame writable" to "the phone has it".
  std::pair<double, double> burst(int count) {
    writableAt_.clear();
    std::vector<Clock::time_point> arrivedAt;
    auto start = Clock::now();
    macLoop_.post([this, count] {
      framesLeft_ = count;
      sendFrame();
    });
    while (static_cast<int>(arrivedAt.size()) < count) {
      if (readMessage() == KivMessageKind::frame) arrivedAt.push_back(Clock::now());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::promise<void> settled;
    macLoop_.post([&settled] { settled.set_value(); });
    settled.get_future().wait();
    double lag = 0;
    std::size_t n = std::min(writableAt_.size(), arrivedAt.size());
    for (std::size_t i = 0; i < n; ++i) {
      lag += std::chrono::duration<double>(arrivedAt[i] - writableAt_[i]).count();
    }
    return {seconds, n ? lag / static_cast<double>(n) : 0};
  }

  // Seconds for the phone's ping to come back as the Mac's pong.
  double ping(std::uint64_t n) {
    auto start = Clock::now();
    writeAll(phoneSsl_.get(), encodeWireMessage(KivMessage{KivMessage::Ping{n}}));
    while (readMessage() != KivMessageKind::pong || lastPong_ != n) {
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  // Reads one frame; decodes only small bodies (pings, pongs) and answers the
  // Mac's probes, as a phone must.
  KivMessageKind readMessage() {
    std::uint8_t header[4];
    readExactly(phoneSsl_.get(), header, 4);
    std::size_t length = decodeWireLength(header);
    body_.resize(length);
    readExactly(phoneSsl_.get(), body_.data(), length);
    if (length > 1024) return KivMessageKind::frame;
    KivMessage message = decodeWireBody(body_);
    if (auto* ping = message.get<KivMessage::Ping>()) {
      writeAll(phoneSsl_.get(), encodeWireMessage(KivMessage{KivMessage::Pong{ping->value}}));
    } else if (auto* pong = message.get<KivMessage::Pong>()) {
      lastPong_ = pong->value;
    }
    return message.kind();
  }

  void sendFrame() {  // Mac thread
    if (framesLeft_ == 0) return;
    --framesLeft_;
    if (!mac_->send(frame_)) throw std::runtime_error("frame refused");
  }

  Listener listener_;
  KivMessage frame_ = frameMessage();
  MainLoop macLoop_;
  std::thread macThread_;
  std::shared_ptr<SecureChannel> mac_;         // Mac thread only
  int framesLeft_ = 0;                         // Mac thread
  std::vector<Clock::time_point> writableAt_;  // Mac thread, read once it settled
  std::shared_ptr<const TlsContext> phoneContext_ =
      TlsContext::makePsk(TlsRole::client, pairingKey());
  UniqueFd phone_;
  SslPtr phoneSsl_;
  std::vector<std::uint8_t> body_;
  std::uint64_t lastPong_ = 0;
};

// ---------------------------------------------------------------------------

template <class Pair>
void channelThroughput(benchmark::State& state, TcpOptions macTcp, const std::string& name) {
  Pair pair(macTcp);
  pair.burst(10);  // warm up
  double total = 0, lag = 0;
  int bursts = 0;
  for (auto _ : state) {
    auto [seconds, meanLag] = pair.burst(kFramesPerIteration);
    state.SetIterationTime(seconds);
    total += seconds;
    lag += meanLag;
    ++bursts;
  }
  const double wireBytes = static_cast<double>(encodeWireMessage(frameMessage()).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFramesPerIteration *
                          static_cast<std::int64_t>(wireBytes));
  state.counters["writable_to_arrival_us"] = lag / bursts * 1e6;
  results[name] = total / bursts / kFramesPerIteration;
}

// The Mac's channel to a phone that reads the frames (the ratio's subject).
void BM_ChannelThroughput(benchmark::State& state) {
  channelThroughput<MacWithRawPhone>(state, TcpOptions{}, "channel_throughput");
}

// The same with the kernel's unsent backlog left unbounded.
void BM_ChannelThroughputUnboundedBacklog(benchmark::State& state) {
  channelThroughput<MacWithRawPhone>(state, TcpOptions{.notSentLowWater = std::nullopt},
                                     "channel_throughput_unbounded");
}

// Channel to channel: the phone decodes and validates every frame too.
void BM_ChannelToChannelThroughput(benchmark::State& state) {
  channelThroughput<ChannelPair>(state, TcpOptions{}, "channel_to_channel_throughput");
}

void BM_RawThroughput(benchmark::State& state) {
  RawPair pair(RawPair::Mode::stream, encodeWireMessage(frameMessage()));
  pair.burst(10);
  double total = 0;
  int bursts = 0;
  for (auto _ : state) {
    double seconds = pair.burst(kFramesPerIteration);
    state.SetIterationTime(seconds);
    total += seconds;
    ++bursts;
  }
  results["raw_throughput"] = total / bursts / kFramesPerIteration;
}

template <class Pair>
void pingRtt(benchmark::State& state, const std::string& name) {
  Pair pair(TcpOptions{});
  std::uint64_t n = 1;
  for (int i = 0; i < 100; ++i) pair.ping(n++);
  double total = 0;
  std::int64_t pings = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (int i = 0; i < kPingsPerIteration; ++i) seconds += pair.ping(n++);
    state.SetIterationTime(seconds);
    total += seconds;
    pings += kPingsPerIteration;
  }
  state.counters["rtt_us"] = total / static_cast<double>(pings) * 1e6;
  results[name] = total / static_cast<double>(pings);
}

// A phone's ping answered by the Mac's channel (the ratio's subject).
void BM_ChannelPingRtt(benchmark::State& state) {
  pingRtt<MacWithRawPhone>(state, "channel_ping");
}

// Both ends channels.
void BM_ChannelToChannelPingRtt(benchmark::State& state) {
  pingRtt<ChannelPair>(state, "channel_to_channel_ping");
}

void BM_RawEchoRtt(benchmark::State& state) {
  RawPair pair(RawPair::Mode::echo, encodeWireMessage(KivMessage{KivMessage::Ping{1u << 30}}));
  for (int i = 0; i < 100; ++i) pair.echo();
  double total = 0;
  std::int64_t pings = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (int i = 0; i < kPingsPerIteration; ++i) seconds += pair.echo();
    state.SetIterationTime(seconds);
    total += seconds;
    pings += kPingsPerIteration;
  }
  state.counters["rtt_us"] = total / static_cast<double>(pings) * 1e6;
  results["raw_ping"] = total / static_cast<double>(pings);
}

BENCHMARK(BM_RawThroughput)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThroughput)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThroughputUnboundedBacklog)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelToChannelThroughput)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEchoRtt)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelPingRtt)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelToChannelPingRtt)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = kiv::results;
  auto ratio = [&r](const char* name, const char* ours, const char* raw) {
    if (r.count(ours) && r.count(raw) && r[raw] > 0) {
      std::printf("ratio %s %.3f\n", name, r[ours] / r[raw]);
    }
  };
  // For reference: the channel with an unbounded kernel backlog, and both
  // ends channels (the phone then decodes and validates every message too).
  ratio("tls_throughput_unbounded_backlog", "channel_throughput_unbounded", "raw_throughput");
  ratio("tls_throughput_channel_to_channel", "channel_to_channel_throughput", "raw_throughput");
  ratio("ping_rtt_channel_to_channel", "channel_to_channel_ping", "raw_ping");
  ratio("tls_throughput", "channel_throughput", "raw_throughput");
  ratio("ping_rtt", "channel_ping", "raw_ping");
  return 0;
}
