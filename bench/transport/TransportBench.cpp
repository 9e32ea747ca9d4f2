// The secure channel against raw OpenSSL over loopback TLS, in one run:
//
//   tls_throughput  200 KB `frame` messages from a server channel to a phone
//                   channel (encode, queue, TLS, decode, validate), against
//                   SSL_write/SSL_read of the same wire bytes. Also run with
//                   the kernel's unsent backlog unbounded, and the lag from
//                   "frame writable" to "the phone has it" is reported for both.
//   ping_rtt        a phone's ping answered by the server channel's pong,
//                   against a raw OpenSSL echo of the same bytes.
//   large_message_* one 4 MiB message on a fresh connection: the CPU of the
//                   thread that receives it (the computer's loop), against the
//                   way the loop used to read one on a raw OpenSSL thread (see
//                   "One 4 MiB message" below). Three bodies: garbage, a ping
//                   padded with spaces, a ping with a 4 MB string member.
//
// Each side runs on its own thread (its own MainLoop for the channels,
// blocking sockets for the raw peers), as the two ends of a real connection.
// Ours and the raw baseline run in alternating rounds (the order reversed every
// other round); each figure is the median of the per-round ratios, printed with
// their quartiles. The output ends with "ratio <name> <ours / raw>" lines (time
// ratios: lower is better for us).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/JsonReader.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TcpOptions.h"
#include "platform/net/TlsContext.h"
#include "platform/net/UniqueFd.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessage.h"
#include "protocol/KivMessageCoding.h"
#include "protocol/KivMessageValidation.h"
#include "transport/SecureChannel.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 200 * 1024;
constexpr int kFramesPerIteration = 100;
constexpr int kPingsPerIteration = 1000;

// Seconds per unit of work of every round by variant, and the per-round ratios
// ("ratio:<name>"); the figures are medians, which shrug off rounds disturbed by
// other load.
std::map<std::string, std::vector<double>> samples;

void record(const std::string& name, double secondsPerUnit) {
  samples[name].push_back(secondsPerUnit);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
// The computer's end: a server channel on its own thread and loop that sends frames,
// each once the previous one was written.

class HostSender {
 public:
  explicit HostSender(TcpOptions hostTcp) {
    thread_ = std::thread([this, hostTcp] {
      auto accepted = listener_.accept();
      auto parameters = SecureChannel::makeParameters(pairingKey(), false);
      parameters.tcp = hostTcp;
      host_ =
          SecureChannel::accepted(loop_, std::move(accepted.first), accepted.second, parameters);
      host_->onAuthenticated = [this](const std::shared_ptr<SecureChannel>&) {
        authenticated_.set_value();
      };
      host_->onFrameWritable = [this] {
        writableAt_.push_back(Clock::now());
        sendFrame();
      };
      host_->start();
      loop_.run();
      host_->close(KivConnectionState::disconnected());
      host_.reset();
    });
  }
  ~HostSender() {
    loop_.quit();
    thread_.join();
  }

  SocketAddress address() const { return listener_.address(); }
  bool authenticated() const {
    return authenticatedFuture_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  void waitAuthenticated() const { authenticatedFuture_.wait(); }

  // Starts sending `count` frames.
  void startBurst(int count) {
    writableAt_.clear();
    loop_.post([this, count] {
      framesLeft_ = count;
      sendFrame();
    });
  }
  // Once the computer's loop finished its callbacks: the mean lag from each
  // "frame writable" to the matching arrival.
  double meanLag(const std::vector<Clock::time_point>& arrivedAt) {
    std::promise<void> settled;
    loop_.post([&settled] { settled.set_value(); });
    settled.get_future().wait();
    double lag = 0;
    std::size_t n = std::min(writableAt_.size(), arrivedAt.size());
    for (std::size_t i = 0; i < n; ++i) {
      lag += std::chrono::duration<double>(arrivedAt[i] - writableAt_[i]).count();
    }
    return n ? lag / static_cast<double>(n) : 0;
  }

 private:
  void sendFrame() {  // computer thread
    if (framesLeft_ == 0) return;
    --framesLeft_;
    if (!host_->send(frame_)) throw std::runtime_error("frame refused");
  }

  Listener listener_;
  KivMessage frame_ = frameMessage();
  MainLoop loop_;
  std::thread thread_;
  std::promise<void> authenticated_;
  std::future<void> authenticatedFuture_ = authenticated_.get_future();
  std::shared_ptr<SecureChannel> host_;        // computer thread only
  int framesLeft_ = 0;                         // computer thread
  std::vector<Clock::time_point> writableAt_;  // computer thread, read once it settled
};

// ---------------------------------------------------------------------------
// Channels: the computer's end on its own thread and loop, the phone's on this one.

class ChannelPair {
 public:
  explicit ChannelPair(TcpOptions hostTcp) : host_(hostTcp) {
    phone_ =
        SecureChannel::connectTo(phoneLoop_, host_.address(),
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
    while (!host_.authenticated()) {
      phoneLoop_.runUntil([] { return false; }, 0.01);
    }
    if (!phoneLoop_.runUntil([this] { return phone_->state() == KivConnectionState::connected(); },
                             10))
      throw std::runtime_error("phone did not connect");
  }

  ~ChannelPair() { phone_->close(KivConnectionState::disconnected()); }

  // Sends `count` frames, each once the previous one was written; returns
  // seconds until the phone has them all, and the mean writable-to-arrival lag.
  std::pair<double, double> burst(int count) {
    arrivedAt_.clear();
    framesReceived_ = 0;
    auto start = Clock::now();
    host_.startBurst(count);
    if (!phoneLoop_.runUntil([&] { return framesReceived_ == count; }, 120))
      throw std::runtime_error("frames did not arrive");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, host_.meanLag(arrivedAt_)};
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
  MainLoop phoneLoop_;
  std::shared_ptr<SecureChannel> phone_;  // this thread only
  HostSender host_;                       // made after the phone's loop, ended before it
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
    // Closing resets the connection, which ends any read or write of the server.
    clientSsl_.reset();
    client_.reset();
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
          for (int i = 0; i < burstCount_ && !stop_; ++i) writeAll(ssl.get(), unit_);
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
// The computer's channel on its own thread, and a phone of raw OpenSSL (blocking
// socket, this thread) that reads frames without decoding them, so the
// comparison with raw OpenSSL is about the channel alone.

class HostWithRawPhone {
 public:
  explicit HostWithRawPhone(TcpOptions hostTcp) : host_(hostTcp) {
    phone_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    applyTcpOptions(phone_.get(), TcpOptions{.notSentLowWater = std::nullopt});
    SocketAddress address = host_.address();
    if (::connect(phone_.get(), address.get(), address.length) != 0)
      throw std::runtime_error("connect");
    phoneSsl_.reset(SSL_new(phoneContext_->get()));
    SSL_set_fd(phoneSsl_.get(), phone_.get());
    if (SSL_connect(phoneSsl_.get()) != 1) throw std::runtime_error("SSL_connect");
    writeAll(phoneSsl_.get(), encodeWireMessage(KivMessage{KivMessage::Hello{phoneHello()}}));
    host_.waitAuthenticated();
  }

  // Sends `count` frames from the computer, each once the previous one was written;
  // returns seconds until the phone has read them all, and the mean lag from
  // "frame writable" to "the phone has it".
  std::pair<double, double> burst(int count) {
    std::vector<Clock::time_point> arrivedAt;
    auto start = Clock::now();
    host_.startBurst(count);
    while (static_cast<int>(arrivedAt.size()) < count) {
      if (readMessage() == KivMessageKind::frame) arrivedAt.push_back(Clock::now());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, host_.meanLag(arrivedAt)};
  }

  // Seconds for the phone's ping to come back as the computer's pong.
  double ping(std::uint64_t n) {
    // The answer's bytes are known (the encoding is deterministic), so the
    // phone compares instead of decoding, like the raw echo's client.
    const std::string ping = encodeWireMessage(KivMessage{KivMessage::Ping{n}});
    const std::string pong = encodeWireMessage(KivMessage{KivMessage::Pong{n}});
    auto start = Clock::now();
    writeAll(phoneSsl_.get(), ping);
    while (readMessage(&pong, n) != KivMessageKind::pong || lastPong_ != n) {
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  // Reads one frame; decodes only small bodies (pings, pongs) and answers the
  // computer's probes, as a phone must.
  KivMessageKind readMessage(const std::string* expected = nullptr, std::uint64_t value = 0) {
    std::uint8_t header[4];
    readExactly(phoneSsl_.get(), header, 4);
    std::size_t length = decodeWireLength(header);
    body_.resize(length);
    readExactly(phoneSsl_.get(), body_.data(), length);
    if (length > 1024) return KivMessageKind::frame;
    if (expected && expected->size() == length + 4 &&
        std::equal(body_.begin(), body_.end(), expected->begin() + 4)) {
      lastPong_ = value;
      return KivMessageKind::pong;
    }
    KivMessage message = decodeWireBody(body_, reader_);
    if (auto* ping = message.get<KivMessage::Ping>()) {
      writeAll(phoneSsl_.get(), encodeWireMessage(KivMessage{KivMessage::Pong{ping->value}}));
    } else if (auto* pong = message.get<KivMessage::Pong>()) {
      lastPong_ = pong->value;
    }
    return message.kind();
  }

  HostSender host_;
  std::shared_ptr<const TlsContext> phoneContext_ =
      TlsContext::makePsk(TlsRole::client, pairingKey());
  UniqueFd phone_;
  SslPtr phoneSsl_;
  std::vector<std::uint8_t> body_;
  json::JsonReader reader_;
  std::uint64_t lastPong_ = 0;
};

// ---------------------------------------------------------------------------

// Rounds: in each, every variant runs once and its time is divided by the raw
// baseline's time of the same round; the order is reversed every other round, so
// load that comes and goes and any drift in the machine's speed weigh on both
// sides alike. The figure is the median of the per-round ratios.
constexpr int kThroughputRounds = 60;
constexpr int kFramesPerRound = 50;
constexpr int kPingRounds = 90;
constexpr int kPingsPerRound = 100;

// Runs `steps` in order on even rounds and in reverse on odd ones.
void alternate(int round, std::vector<std::function<void()>> steps) {
  if (round % 2) std::reverse(steps.begin(), steps.end());
  for (auto& step : steps) step();
}

// The connections and their threads are made anew every kRoundsPerSet rounds,
// so that where the scheduler happens to place one set's threads does not decide
// a whole run.
constexpr int kRoundsPerSet = 3;

struct ThroughputSet {
  RawPair raw{RawPair::Mode::stream, encodeWireMessage(frameMessage())};
  HostWithRawPhone bounded{TcpOptions{}};
  HostWithRawPhone unbounded{TcpOptions{.notSentLowWater = std::nullopt}};
  ChannelPair channels{TcpOptions{}};
  ThroughputSet() {
    raw.burst(10);
    bounded.burst(10);
    unbounded.burst(10);
    channels.burst(10);
  }
};

void BM_ThroughputRounds(benchmark::State& state) {
  std::unique_ptr<ThroughputSet> set;
  double lagBounded = 0, lagUnbounded = 0, lagChannels = 0;
  int round = 0;
  for (auto _ : state) {
    if (round % kRoundsPerSet == 0) {
      state.PauseTiming();
      set.reset();
      set = std::make_unique<ThroughputSet>();
      state.ResumeTiming();
    }
    auto& raw = set->raw;
    auto& bounded = set->bounded;
    auto& unbounded = set->unbounded;
    auto& channels = set->channels;
    double rawSeconds = 0, ours = 0, oursUnbounded = 0, oursChannels = 0;
    alternate(round++, {
                           [&] { rawSeconds = raw.burst(kFramesPerRound); },
                           [&] {
                             auto [seconds, lag] = bounded.burst(kFramesPerRound);
                             ours = seconds;
                             lagBounded += lag;
                           },
                           [&] {
                             auto [seconds, lag] = unbounded.burst(kFramesPerRound);
                             oursUnbounded = seconds;
                             lagUnbounded += lag;
                           },
                           [&] {
                             auto [seconds, lag] = channels.burst(kFramesPerRound);
                             oursChannels = seconds;
                             lagChannels += lag;
                           },
                       });
    state.SetIterationTime(ours);
    record("raw_throughput", rawSeconds / kFramesPerRound);
    record("channel_throughput", ours / kFramesPerRound);
    record("ratio:tls_throughput", ours / rawSeconds);
    record("ratio:tls_throughput_unbounded_backlog", oursUnbounded / rawSeconds);
    record("ratio:tls_throughput_channel_to_channel", oursChannels / rawSeconds);
  }
  const double n = static_cast<double>(state.iterations());
  const double wireBytes = static_cast<double>(encodeWireMessage(frameMessage()).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(n * kFramesPerRound * wireBytes));
  // From "frame writable" on the computer to the phone holding the whole frame.
  state.counters["lag_us_bounded"] = lagBounded / n * 1e6;
  state.counters["lag_us_unbounded"] = lagUnbounded / n * 1e6;
  state.counters["lag_us_channel_phone"] = lagChannels / n * 1e6;
  for (const char* name : {"raw_throughput", "channel_throughput"}) {
    state.counters[std::string(name) + "_MBps"] = wireBytes / median(samples[name]) / 1e6;
  }
}

struct PingSet {
  RawPair raw{RawPair::Mode::echo, encodeWireMessage(KivMessage{KivMessage::Ping{1u << 30}})};
  HostWithRawPhone host{TcpOptions{}};
  ChannelPair channels{TcpOptions{}};
};

void BM_PingRounds(benchmark::State& state) {
  std::unique_ptr<PingSet> set;
  std::uint64_t n = 1;
  int round = 0;
  for (auto _ : state) {
    if (round % kRoundsPerSet == 0) {
      state.PauseTiming();
      set.reset();
      set = std::make_unique<PingSet>();
      for (int i = 0; i < kPingsPerRound; ++i) {
        set->raw.echo();
        set->host.ping(n);
        set->channels.ping(n++);
      }
      state.ResumeTiming();
    }
    auto& raw = set->raw;
    auto& host = set->host;
    auto& channels = set->channels;
    double rawSeconds = 0, hostSeconds = 0, channelSeconds = 0;
    alternate(round++, {
                           [&] {
                             for (int i = 0; i < kPingsPerRound; ++i) rawSeconds += raw.echo();
                           },
                           [&] {
                             for (int i = 0; i < kPingsPerRound; ++i) hostSeconds += host.ping(n++);
                           },
                           [&] {
                             for (int i = 0; i < kPingsPerRound; ++i) {
                               channelSeconds += channels.ping(n++);
                             }
                           },
                       });
    state.SetIterationTime(hostSeconds);
    record("raw_ping", rawSeconds / kPingsPerRound);
    record("channel_ping", hostSeconds / kPingsPerRound);
    record("ratio:ping_rtt", hostSeconds / rawSeconds);
    record("ratio:ping_rtt_channel_to_channel", channelSeconds / rawSeconds);
  }
  state.counters["raw_rtt_us"] = median(samples["raw_ping"]) * 1e6;
  state.counters["channel_rtt_us"] = median(samples["channel_ping"]) * 1e6;
}

// ---------------------------------------------------------------------------
// One 4 MiB message. A device of raw OpenSSL (this thread) says hello, has one
// small ping answered, then sends the large message and waits for its outcome:
// the pong, or the end of the connection for a body that is no message. The
// figure is the CPU time the receiving thread spent from just before the large
// message was sent until it had finished with it, on a fresh connection each
// time (so a reader's first large body is in it, as a hostile peer would have it).
//
//   ours  the computer's server channel on its own thread and loop.
//   old   the reading that the loop used to do, on a thread of raw OpenSSL: the
//         body read in records into a std::vector reserved for the whole body
//         and grown by resize before each SSL_read (which zero-fills what the
//         read then overwrites), its structure counted one byte at a time, then
//         parsed from a string view (simdjson copies it into a padded buffer of
//         its own first) and validated, the pong written as the channel would.

enum class LargeBody { garbage, spaces, stringMember };
constexpr LargeBody kLargeBodies[] = {LargeBody::garbage, LargeBody::spaces,
                                      LargeBody::stringMember};

const char* largeBodyName(LargeBody kind) {
  switch (kind) {
    case LargeBody::garbage:
      return "garbage";
    case LargeBody::spaces:
      return "spaces";
    case LargeBody::stringMember:
      return "string";
  }
  return "";
}

constexpr std::uint64_t kLargePing = 7;

// The whole frame (length field and body) of kMaxWireBodyBytes.
std::string largeFrame(LargeBody kind) {
  std::string body;
  const std::string ping = encodeWireMessage(KivMessage{KivMessage::Ping{kLargePing}})
                               .substr(kWireLengthFieldBytes);  // {"ping":{"_0":7}}
  switch (kind) {
    case LargeBody::garbage: {
      // Bytes of every value but JSON's structure, so that no early check on
      // structure refuses it: the parser has to read it.
      body.resize(kMaxWireBodyBytes);
      std::uint64_t x = 0x9E3779B97F4A7C15ULL;
      for (char& c : body) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(x >> 56);
        if (std::strchr("{}[]:,\"\\", c) != nullptr || c == '\x01') c = 'g';
      }
      body[0] = 'g';
      break;
    }
    case LargeBody::spaces:
      body = ping + std::string(kMaxWireBodyBytes - ping.size(), ' ');
      break;
    case LargeBody::stringMember: {
      const std::size_t frame = std::string("{\"pad\":\"\",").size() + ping.size() - 1;
      body = "{\"pad\":\"" + std::string(kMaxWireBodyBytes - frame, 'p') + "\"," + ping.substr(1);
      break;
    }
  }
  if (body.size() != kMaxWireBodyBytes) throw std::logic_error("large body size");
  std::string out(kWireLengthFieldBytes, '\0');
  for (std::size_t i = 0; i < kWireLengthFieldBytes; ++i) {
    out[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  }
  return out + body;
}

double threadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The receiving end of one connection, on its own thread.
class LargeReceiver {
 public:
  virtual ~LargeReceiver() = default;
  SocketAddress address() const { return listener_.address(); }
  double cpuSeconds() { return threadCpuSeconds(thread_); }
  // Returns once the receiving thread has finished its work on the first
  // `messages` messages of the connection (hello included).
  virtual void settle(int messages) = 0;

 protected:
  Listener listener_;
  std::thread thread_;
};

class OurReceiver : public LargeReceiver {
 public:
  OurReceiver() {
    thread_ = std::thread([this] {
      auto accepted = listener_.accept();
      channel_ = SecureChannel::accepted(loop_, std::move(accepted.first), accepted.second,
                                         SecureChannel::makeParameters(pairingKey(), false));
      channel_->start();
      loop_.run();
      if (!channel_->closed()) channel_->close(KivConnectionState::disconnected());
      channel_.reset();
    });
  }
  ~OurReceiver() override {
    loop_.quit();
    thread_.join();
  }
  void settle(int /*messages*/) override {
    // The channel handles a message within one turn: the next posted task
    // runs after it.
    std::promise<void> settled;
    loop_.post([&settled] { settled.set_value(); });
    settled.get_future().wait();
  }

 private:
  MainLoop loop_;
  std::shared_ptr<SecureChannel> channel_;  // the receiving thread only
};

// The old structure count before parsing: '{', '[', ':' and ',' outside strings, one byte at a
// time.
bool oldExceedsStructureLimit(const std::vector<std::uint8_t>& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t count = 0;
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  while (p < end) {
    const std::uint8_t c = *p++;
    if (c == '"') {
      for (;;) {
        const auto* quote = static_cast<const std::uint8_t*>(
            std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) return false;
        std::size_t backslashes = 0;
        for (const std::uint8_t* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if ((c == '{' || c == '[' || c == ':' || c == ',') && ++count > limit) {
      return true;
    }
  }
  return false;
}

class OldReceiver : public LargeReceiver {
 public:
  OldReceiver() {
    thread_ = std::thread([this] { serve(); });
  }
  ~OldReceiver() override {
    stop_.release();
    thread_.join();
  }
  void settle(int messages) override {
    while (handled_.load() < messages) std::this_thread::yield();
  }

 private:
  // As the loop read before: exactly `count` bytes, grown one record at a time.
  static bool receive(SSL* ssl, std::size_t count, std::vector<std::uint8_t>& data) {
    constexpr std::size_t kRecord = 16 * 1024;
    data.clear();
    data.reserve(count);
    std::size_t filled = 0;
    while (filled < count) {
      data.resize(filled + std::min(count - filled, kRecord));
      const int n = SSL_read(ssl, data.data() + filled, static_cast<int>(data.size() - filled));
      if (n <= 0) return false;
      filled += static_cast<std::size_t>(n);
    }
    data.resize(filled);
    return true;
  }

  void serve() {
    auto accepted = listener_.accept();
    SslPtr ssl(SSL_new(context_->get()));
    SSL_set_fd(ssl.get(), accepted.first.get());
    if (SSL_accept(ssl.get()) != 1) return;
    json::JsonReader reader;
    for (;;) {
      std::vector<std::uint8_t> header;
      if (!receive(ssl.get(), kWireLengthFieldBytes, header)) break;
      std::vector<std::uint8_t> body;
      if (!receive(ssl.get(), decodeWireLength(header), body)) break;
      try {
        if (oldExceedsStructureLimit(body, kMaxJsonStructure))
          throw std::runtime_error("structure");
        KivMessage message = decodeMessage(
            reader, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        validate(message);
        if (auto* ping = message.get<KivMessage::Ping>()) {
          writeAll(ssl.get(), encodeWireMessage(KivMessage{KivMessage::Pong{ping->value}}));
        }
        ++handled_;
      } catch (const std::exception&) {
        ++handled_;
        break;
      }
    }
    SSL_shutdown(ssl.get());
    stop_.acquire();  // the thread's CPU clock is read until the end
  }

  std::shared_ptr<const TlsContext> context_ = TlsContext::makePsk(TlsRole::server, pairingKey());
  std::binary_semaphore stop_{0};
  std::atomic<int> handled_{0};
};

// Seconds of the receiver's CPU for one large message, on a new connection.
double largeMessageCpu(LargeReceiver& receiver, const std::string& frame) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SocketAddress address = receiver.address();
  if (::connect(socket.get(), address.get(), address.length) != 0)
    throw std::runtime_error("connect");
  static const std::shared_ptr<const TlsContext> context =
      TlsContext::makePsk(TlsRole::client, pairingKey());
  SslPtr ssl(SSL_new(context->get()));
  SSL_set_fd(ssl.get(), socket.get());
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("SSL_connect");
  // Reads frames until the pong of `value`; false when the connection ends first.
  auto awaitPong = [&](std::uint64_t value) {
    try {
      for (;;) {
        std::uint8_t header[kWireLengthFieldBytes];
        readExactly(ssl.get(), header, sizeof header);
        std::vector<std::uint8_t> body(decodeWireLength(header));
        readExactly(ssl.get(), body.data(), body.size());
        const KivMessage message = decodeWireBody(body);
        if (auto* pong = message.get<KivMessage::Pong>(); pong && pong->value == value) return true;
      }
    } catch (const std::exception&) {
      return false;
    }
  };
  writeAll(ssl.get(), encodeWireMessage(KivMessage{KivMessage::Hello{phoneHello()}}));
  writeAll(ssl.get(), encodeWireMessage(KivMessage{KivMessage::Ping{1}}));
  if (!awaitPong(1)) throw std::runtime_error("no answer to the first ping");
  receiver.settle(2);
  const double before = receiver.cpuSeconds();
  writeAll(ssl.get(), frame);
  const bool answered = awaitPong(kLargePing);
  if (answered != (frame[kWireLengthFieldBytes] != 'g')) {
    throw std::runtime_error("a large message had the wrong outcome");
  }
  receiver.settle(3);
  return receiver.cpuSeconds() - before;
}

constexpr int kLargeMessageRounds = 21;

void BM_LargeMessageRounds(benchmark::State& state) {
  std::vector<std::string> frames;
  for (LargeBody kind : kLargeBodies) frames.push_back(largeFrame(kind));
  int round = 0;
  for (auto _ : state) {
    double oursTotal = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      double ours = 0, old = 0;
      alternate(round, {
                           [&] {
                             OurReceiver receiver;
                             ours = largeMessageCpu(receiver, frames[k]);
                           },
                           [&] {
                             OldReceiver receiver;
                             old = largeMessageCpu(receiver, frames[k]);
                           },
                       });
      const std::string name = largeBodyName(kLargeBodies[k]);
      record("ours_cpu_" + name, ours);
      record("old_cpu_" + name, old);
      record("ratio:large_message_cpu_" + name, ours / old);
      oursTotal += ours;
    }
    ++round;
    state.SetIterationTime(oursTotal);
  }
  for (LargeBody kind : kLargeBodies) {
    const std::string name = largeBodyName(kind);
    state.counters["ours_ms_" + name] = median(samples["ours_cpu_" + name]) * 1e3;
    state.counters["old_ms_" + name] = median(samples["old_cpu_" + name]) * 1e3;
  }
}

BENCHMARK(BM_ThroughputRounds)
    ->UseManualTime()
    ->Iterations(kThroughputRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingRounds)->UseManualTime()->Iterations(kPingRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeMessageRounds)
    ->UseManualTime()
    ->Iterations(kLargeMessageRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  // The raw peers write through OpenSSL's plain socket BIO.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The quartiles of the per-round ratios show how much one round may swing;
  // the median is the figure.
  auto ratio = [](const char* name) {
    auto it = kiv::samples.find(std::string("ratio:") + name);
    if (it == kiv::samples.end() || it->second.empty()) return;
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double p) { return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))]; };
    std::printf("# %s rounds=%zu q1=%.3f q3=%.3f\n", name, sorted.size(), at(0.25), at(0.75));
    std::printf("ratio %s %.3f\n", name, kiv::median(it->second));
  };
  // For reference: the channel with an unbounded kernel backlog, and both
  // ends channels (the phone then decodes and validates every message too).
  ratio("tls_throughput_unbounded_backlog");
  ratio("tls_throughput_channel_to_channel");
  ratio("ping_rtt_channel_to_channel");
  ratio("tls_throughput");
  ratio("ping_rtt");
  // Receiving CPU per 4 MiB message, ours / the old way's (lower is better).
  ratio("large_message_cpu_garbage");
  ratio("large_message_cpu_spaces");
  ratio("large_message_cpu_string");
  return 0;
}
