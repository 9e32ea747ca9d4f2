// The channel over real TLS on loopback sockets: a phone (client-role channel,
// raw OpenSSL peers or the openssl command) against a server-role channel.
// Time-outs run on the loop's virtual clock; sockets are polled for real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <list>
#include <string>
#include <vector>

#include "SecureChannelTestSupport.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/GracefulClose.h"
#include "platform/net/TlsContext.h"
#include "platform/net/TlsHelloGuard.h"
#include "platform/net/TlsStream.h"
#include "transport/SecureChannel.h"

// POSIX leaves the declaration of `environ` to the program. It is passed to `posix_spawn` so that
// the child gets this process's environment.
extern char** environ;

namespace kiv {
namespace {

using namespace channeltest;

// The tests compare these texts exactly, so a change of wording in the channel has to be made here
// too.
const std::string kHandshakeFailed =
    "Secure connection failed. Check the pairing code, computer, and network connection.";
const std::string kTimedOut =
    "Secure pairing timed out. Check the computer and your network connection.";

// A client context configured by hand, to play phones that get something wrong.
struct RawClient {
  // The defaults are the same suite, identity, protocol name and TLS version that the openssl
  // command test connects with. A table row therefore spells out only the one thing its phone gets
  // wrong.
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_2_VERSION;
  std::string cipherList = "PSK-AES128-GCM-SHA256";
  std::string identity = "lqf-axmjoop-c9";
  std::optional<std::string> alpn = "kiv-v1";
  std::vector<std::uint8_t> key;
};

// The slot number must be the same when the configuration is stored and when the callback reads
// it, so it is requested once and kept.
int rawClientIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL gives this callback no user pointer, so it finds its configuration through the
// connection's context. It fills in both buffers and returns the key length.
unsigned int rawClientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity,
                          unsigned char* psk, unsigned int maxPsk) {
  auto* config =
      static_cast<const RawClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), rawClientIndex()));
  // The identity is written as a C string and needs one byte more than its length. Returning 0
  // means there is no key, and OpenSSL fails the handshake.
  if (config->identity.size() + 1 > maxIdentity || config->key.size() > maxPsk) return 0;
  std::copy(config->identity.begin(), config->identity.end(), identity);
  identity[config->identity.size()] = '\0';
  std::copy(config->key.begin(), config->key.end(), psk);
  return static_cast<unsigned int>(config->key.size());
}

// The context stores the pointer and does not copy the configuration, so `config` must outlive
// each connection made from it. The values set here are fixed from then on, but the identity and
// key are read during the handshake.
std::shared_ptr<const TlsContext> rawClientContext(const RawClient* config) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), config->minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), config->maxVersion);
  SSL_CTX_set_cipher_list(ctx.get(), config->cipherList.c_str());
  SSL_CTX_set_psk_client_callback(ctx.get(), &rawClientPsk);
  SSL_CTX_set_ex_data(ctx.get(), rawClientIndex(), const_cast<RawClient*>(config));
  if (config->alpn) {
    // ALPN wants each name preceded by one length byte: "kiv-v1" becomes the byte 6 and six
    // characters, 7 bytes in all. Without a name the call is skipped and the client offers no
    // protocol.
    std::string wire(1, static_cast<char>(config->alpn->size()));
    wire += *config->alpn;
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  return std::make_shared<TlsContext>(TlsRole::client, std::move(ctx));
}

// Runs both ends of a connection on one loop: `startPhone` connects to the listener and
// `acceptMac` takes that connection and wraps it in the server-role channel `mac`. Nothing moves
// unless a test turns the loop, so handlers can be attached between steps. `loop` is declared
// before `mac` and is therefore destroyed after it.
class LoopbackChannel : public ::testing::Test {
 protected:
  void acceptMac() {
    std::optional<std::pair<UniqueFd, SocketAddress>> accepted;
    // A connection may not be there on the first look, so accepting is retried as the loop turns.
    // On failure the assertion leaves only this helper, and `mac` keeps its former value.
    ASSERT_TRUE(loop.runUntil(
        [&] {
          // Once a connection is held, later calls of the predicate must not accept again, or a
          // second result would replace it.
          if (!accepted) accepted = listener.accept();
          return accepted.has_value();
        },
        10));
    // Tests that go through several peers call this helper once for each, so the record starts
    // empty every time.
    macMessages.clear();
    mac = SecureChannel::accepted(loop, std::move(accepted->first), accepted->second, server);
    // Set before `start`, so that no message can arrive without a handler.
    mac->onMessage = [this](const KivMessage& message) { macMessages.push_back(message.kind()); };
    mac->start();
  }

  std::shared_ptr<SecureChannel> startPhone(const SecureChannel::Parameters& parameters,
                                            KivClientInfo hello = fullHello()) {
    auto phone = SecureChannel::connectTo(loop, listener.address(), parameters, hello);
    phone->onMessage = [this](const KivMessage& message) {
      // The value of a pong is kept apart from its kind, so a test can match an answer to the ping
      // it sent.
      if (auto* p = message.get<KivMessage::Pong>()) phonePongs.push_back(p->value);
      phoneMessages.push_back(message.kind());
    };
    phone->start();
    return phone;
  }

  bool runUntil(const std::function<bool()>& predicate) { return loop.runUntil(predicate, 10); }

  MainLoop loop{MainLoop::Mode::virtualTime};
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x5A);
  SecureChannel::Parameters server = SecureChannel::makeParameters(key, false);
  SecureChannel::Parameters client = SecureChannel::makeClientParameters(key);
  LoopbackListener listener;
  std::shared_ptr<SecureChannel> mac;
  std::vector<KivMessageKind> macMessages;
  std::vector<KivMessageKind> phoneMessages;
  std::vector<std::uint64_t> phonePongs;
  // A list keeps its elements in place as it grows. The TLS contexts hold pointers to these
  // entries, which a growing vector would leave dangling.
  std::list<RawClient> rawClients;
};

TEST_F(LoopbackChannel, PhoneSaysHelloAndBothSidesProbe) {
  auto phone = startPhone(client);
  acceptMac();
  std::shared_ptr<SecureChannel> authenticated;
  // Attaching this after `start` is still in time: authentication needs the phone's hello, and the
  // phone gets no further until the loop turns.
  mac->onAuthenticated = [&](const std::shared_ptr<SecureChannel>& c) { authenticated = c; };
  ASSERT_TRUE(runUntil([&] {
    return mac->state() == KivConnectionState::connected() &&
           phone->state() == KivConnectionState::connected();
  })) << mac->state().failureMessage;
  EXPECT_EQ(authenticated, mac);
  EXPECT_EQ(mac->clientInfo(), fullHello());
  EXPECT_FALSE(mac->isTailscalePeer());

  // The computer's channel answers the ping itself with the same number, so 42 comes back to the
  // phone while the computer's message handler sees nothing.
  ASSERT_TRUE(phone->send(ping(42)));
  ASSERT_TRUE(runUntil([&] { return !phonePongs.empty(); }));
  EXPECT_EQ(phonePongs, std::vector<std::uint64_t>{42});
  EXPECT_TRUE(macMessages.empty()) << "the ping is answered, not passed on";

  // The computer's own probe after 3 s, answered by the phone's channel.
  loop.advance(3.5);
  ASSERT_TRUE(runUntil([&] { return !macMessages.empty(); }));
  EXPECT_EQ(macMessages, std::vector<KivMessageKind>{KivMessageKind::pong});
  // Twenty more seconds of probes, each answered over the sockets.
  for (int second = 0; second < 20; ++second) {
    // Time advances in single seconds, with the sockets served in between. A jump of 20 seconds
    // would let the virtual clock pass deadlines before the answers, which travel over real
    // sockets, could be read.
    loop.advance(1);
    loop.runUntilIdle();
  }
  EXPECT_FALSE(mac->closed()) << mac->state().failureMessage;

  phone->close(KivConnectionState::disconnected());
  ASSERT_TRUE(runUntil([&] { return mac->closed(); }));
  // An orderly close by the phone ends as disconnected, not as a failure.
  EXPECT_EQ(mac->state(), KivConnectionState::disconnected());
}

TEST_F(LoopbackChannel, FinalStatusArrivesBeforeTheCleanEnd) {
  auto phone = startPhone(client);
  acceptMac();
  ASSERT_TRUE(runUntil([&] { return mac->state() == KivConnectionState::connected(); }));
  std::vector<KivConnectionState> phoneStates;
  phone->onState = [&](const KivConnectionState& state) { phoneStates.push_back(state); };
  // The close is issued from the completion of the write, so it cannot overtake the status
  // message. The phone must get the message first and then see a normal end.
  ASSERT_TRUE(mac->send(statusMessage(false, std::nullopt), [&](bool written) {
    EXPECT_TRUE(written);
    mac->close(KivConnectionState::disconnected());
  }));
  ASSERT_TRUE(runUntil([&] { return phone->closed(); }));
  EXPECT_EQ(phoneMessages, std::vector<KivMessageKind>{KivMessageKind::status});
  EXPECT_EQ(phone->state(), KivConnectionState::disconnected());
}

struct MisconfiguredPhone {
  const char* what;
  std::function<void(RawClient&)> change;
  std::string macFailure;
};

// Each row breaks one part of the negotiation, and the computer must close with a failure and
// without passing on any message. The last row expects a different text: a phone that offers no
// protocol gives the handshake no name to refuse.
TEST_F(LoopbackChannel, PhonesThatNegotiateAnythingElseFailClosed) {
  const std::vector<MisconfiguredPhone> cases = {
      {"wrong key", [](RawClient& c) { c.key[0] ^= 1; }, kHandshakeFailed},
      {"wrong identity", [](RawClient& c) { c.identity = "lqf-axmjoop-c8"; }, kHandshakeFailed},
      {"TLS 1.3 only",
       [](RawClient& c) {
         c.minVersion = TLS1_3_VERSION;
         c.maxVersion = TLS1_3_VERSION;
       },
       kHandshakeFailed},
      {"another suite", [](RawClient& c) { c.cipherList = "PSK-AES256-GCM-SHA384"; },
       kHandshakeFailed},
      {"another protocol", [](RawClient& c) { c.alpn = "kiv-v2"; }, kHandshakeFailed},
      {"no protocol", [](RawClient& c) { c.alpn.reset(); },
       "The peer did not negotiate Pivra\u2019s authenticated encryption."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    RawClient& config = rawClients.emplace_back();
    // The key is copied in before the row's change is applied, because the wrong-key row flips a
    // bit of `key[0]`, which must exist by then.
    config.key = key;
    row.change(config);
    // An ordinary client-role channel runs over the hand-made context, so only the TLS settings
    // differ from a normal phone.
    auto phone = startPhone({rawClientContext(&config), TcpOptions{}});
    acceptMac();
    ASSERT_TRUE(runUntil([&] { return mac->closed(); }));
    EXPECT_EQ(mac->state(), KivConnectionState::failed(row.macFailure));
    EXPECT_TRUE(macMessages.empty());
    ASSERT_TRUE(runUntil([&] { return phone->closed(); }));
    // How the phone words its failure depends on which side gave up first, so only a connection
    // that counts as established is ruled out.
    EXPECT_NE(phone->state(), KivConnectionState::connected());
  }
}

TEST_F(LoopbackChannel, SilentOrStalledPeersTimeOut) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled handshake" : "silent TCP peer");
    UniqueFd raw(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SocketAddress address = listener.address();
    // On loopback the kernel completes the connection from the listen queue, so this blocking call
    // returns before anything has been accepted.
    ASSERT_EQ(::connect(raw.get(), address.get(), address.length), 0);
    if (stalled) {
      // The start of a ClientHello record, and then nothing.
      const std::uint8_t partial[] = {0x16, 0x03, 0x01, 0x00, 0x80, 0x01, 0x00};
      ASSERT_EQ(::write(raw.get(), partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    }
    acceptMac();
    // Lets the stream read the partial record before time moves, so the stalled case really is in
    // the middle of a handshake.
    loop.runUntilIdle();
    // 14.9 s is still in time and 15.1 s is not, which places the deadline between them. The few
    // bytes of the stalled peer must not extend it.
    loop.advance(14.9);
    EXPECT_EQ(mac->state(), KivConnectionState::connecting());
    loop.advance(0.2);
    EXPECT_EQ(mac->state(), KivConnectionState::failed(kTimedOut));
  }
}

// The openssl command takes its key as hex text. Each byte gives two digits, high half first: 0x5A
// becomes "5a", and the 32-byte key 64 digits.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TEST_F(LoopbackChannel, OpensslCommandLineClientIsAPhone) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command";
  int input[2];
  // Close-on-exec keeps the child from inheriting the pipe's original descriptors. It gets the
  // read end only as its standard input, through the dup2 action below, whose copy stays open
  // across exec.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  UniqueFd readEnd(input[0]), writeEnd(input[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string port = "127.0.0.1:" + std::to_string(listener.port());
  const std::string psk = hex(key);
  // `-quiet` matters beyond the output: it also stops s_client from taking certain letters at the
  // start of an input line as commands, and the hello fed to it is binary.
  std::vector<std::string> args = {"openssl",
                                   "s_client",
                                   "-connect",
                                   port,
                                   "-tls1_2",
                                   "-cipher",
                                   "PSK-AES128-GCM-SHA256",
                                   "-psk",
                                   psk,
                                   "-psk_identity",
                                   "lqf-axmjoop-c9",
                                   "-alpn",
                                   "kiv-v1",
                                   "-quiet"};
  // The pointers refer to the strings in `args`, so that vector must stay unchanged until the
  // spawn. The list ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy by now; with this one gone, the child alone holds the reading side.
  readEnd.reset();

  acceptMac();
  // The hello can be written before TLS is up: the pipe holds it until s_client has finished its
  // handshake and forwards its input.
  std::vector<std::uint8_t> hello = wire(helloMessage(plainHello("s_client")));
  EXPECT_EQ(::write(writeEnd.get(), hello.data(), hello.size()),
            static_cast<ssize_t>(hello.size()));
  // Waits for any state other than connecting, so a failed handshake is noticed at once and not
  // after the full time limit.
  bool connected =
      runUntil([&] { return mac->state().kind != KivConnectionState::Kind::connecting; });
  ::kill(pid, SIGTERM);
  // The child is stopped and reaped before the assertion below, which could otherwise end the test
  // and leave the process behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(connected);
  // The loop has not turned since the child was stopped, so this is still the state from when the
  // wait ended.
  EXPECT_EQ(mac->state(), KivConnectionState::connected()) << mac->state().failureMessage;
  ASSERT_TRUE(mac->clientInfo().has_value());
  EXPECT_EQ(mac->clientInfo()->name, "s_client");
  mac->close(KivConnectionState::disconnected());
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// The value starts at -1 and stays there if the call fails, so a failed lookup cannot pass for one
// of the expected settings.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(GracefulClose, NeverWaitsOnABlockingDescriptor) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);  // blocking
  UniqueFd ours(pair[0]);
  UniqueFd peer(pair[1]);
  // The peer stays open and silent: a blocking read would wait for ever.
  auto closing = std::async(std::launch::async, [&loop, fd = std::move(ours)]() mutable {
    // Runs on a second thread because a close that blocked on this thread would hang the whole
    // test program with no failure reported.
    closeGracefully(loop, std::move(fd), nullptr, /*tlsUp=*/false);
  });
  // The two seconds are real time, since the loop's virtual clock plays no part in a blocking
  // system call.
  const bool returned = closing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!returned) ::shutdown(peer.get(), SHUT_RDWR);  // let the stuck read go
  // The other thread uses `loop` too, so it must have finished before this one turns the loop
  // below.
  closing.wait();
  EXPECT_TRUE(returned);

  // Our FIN is out; when the peer ends too, the socket is closed.
  char byte;
  // A result of 0 means end of stream. With nothing there yet, the non-blocking read would return
  // -1 instead.
  EXPECT_EQ(::recv(peer.get(), &byte, 1, MSG_DONTWAIT), 0);
  ::shutdown(peer.get(), SHUT_WR);
  loop.runUntilIdle();
  EXPECT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1) << "closed at our end";
}

// The options belong to the TCP socket, so no TLS handshake is needed: the client only connects
// and stays silent.
TEST(TlsStreamOptions, AcceptedSocketsGetTheTcpOptions) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  channeltest::LoopbackListener listener;
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SocketAddress address = listener.address();
  ASSERT_EQ(::connect(client.get(), address.get(), address.length), 0);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  std::vector<std::uint8_t> key(32, 1);
  auto stream = TlsStream::accepted(loop, std::move(accepted->first), accepted->second,
                                    TlsContext::makePsk(TlsRole::server, key));
  stream->start();
  // Gives the started stream a chance to do its first work before its descriptor is inspected.
  loop.runUntilIdle();
  const int fd = stream->fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Together these three bound how long a vanished peer goes unnoticed on an idle connection: 10 s
  // until the first probe, then three probes 5 s apart, about 25 s in all.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // Compared with the value in a default `TcpOptions`, so the test follows that default if it is
  // changed.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), *TcpOptions{}.notSentLowWater);
  // Everything shares one loop thread, so a blocking socket would stop every other connection
  // while it waited.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  stream->cancel();
}

// A phone and a computer stream over TLS on loopback, both on `loop`.
struct TlsPair {
  // Connects both streams and turns the loop until each has reported ready. If that fails, `ready`
  // stays false and the constructor still returns, so a test must check it before using the
  // streams.
  explicit TlsPair(MainLoop& loop) {
    std::vector<std::uint8_t> key(32, 1);
    phone =
        TlsStream::connecting(loop, listener.address(), TlsContext::makePsk(TlsRole::client, key));
    phone->start();
    std::optional<std::pair<UniqueFd, SocketAddress>> accepted;
    // GoogleTest's fatal assertions cannot be used in a constructor, so this records the failure
    // and the check below leaves by hand.
    EXPECT_TRUE(loop.runUntil(
        [&] {
          if (!accepted) accepted = listener.accept();
          return accepted.has_value();
        },
        10));
    if (!accepted) return;
    mac = TlsStream::accepted(loop, std::move(accepted->first), accepted->second,
                              TlsContext::makePsk(TlsRole::server, key));
    // `|=` remembers that the stream was ready once, even if a later state follows. The handler
    // keeps `this`, so the pair must stay where it was built.
    mac->setStateHandler(
        [this](NetConnectionState s) { macReady |= s.kind == NetConnectionState::Kind::ready; });
    // The phone was started earlier, but its handler is still in time: it cannot become ready
    // without the computer's side of the handshake, which starts only below.
    phone->setStateHandler(
        [this](NetConnectionState s) { phoneReady |= s.kind == NetConnectionState::Kind::ready; });
    mac->start();
    ready = loop.runUntil([&] { return macReady && phoneReady; }, 10);
  }
  ~TlsPair() {
    // Either pointer can be null here: `mac` is not set when the constructor gave up early.
    if (phone) phone->cancel();
    if (mac) mac->cancel();
  }

  channeltest::LoopbackListener listener;
  std::shared_ptr<TlsStream> phone;
  std::shared_ptr<TlsStream> mac;
  bool macReady = false;
  bool phoneReady = false;
  bool ready = false;
};

std::string patternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The first term repeats every 256 bytes, so on its own it would make all 4 KiB blocks alike.
  // The second shifts each block by one: byte 0 is 0 and byte 4096 is 1. A block that is lost or
  // swapped with its neighbour therefore shows in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
  return bytes;
}

TEST(TlsStreamReceive, BufferIsReservedOnceAndHeldInRamAsBytesArrive) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  TlsPair pair(loop);
  ASSERT_TRUE(pair.ready);
  auto& mac = pair.mac;
  auto& phone = pair.phone;

  // A 4 MiB body is announced; the first kilobyte trickles in.
  constexpr std::size_t kAnnounced = 4 * 1024 * 1024;
  std::optional<NetReceiveResult> body;
  // The receive is placed before any byte is sent, so the stream knows the full size when it sets
  // up its buffer.
  mac->receive(kAnnounced, [&](NetReceiveResult result) { body = std::move(result); });
  const std::string bytes = patternBytes(kAnnounced);
  int sent = 0;
  auto send = [&](std::size_t from, std::size_t count) {
    phone->send(bytes.substr(from, count), [&](std::optional<NetError> error) {
      EXPECT_FALSE(error);
      ++sent;
    });
  };
  send(0, 1024);
  // The phone's completion says only that its side is done, so the test also waits until the
  // computer has taken the kilobyte in.
  ASSERT_TRUE(loop.runUntil([&] { return sent == 1 && mac->receivedBytes() >= 1024; }, 10));
  loop.runUntilIdle();
  // The whole body's room is reserved at once, and only what arrived is in RAM.
  EXPECT_EQ(mac->receiveBufferCapacity(), kAnnounced);
  // Reserved memory costs RAM only once its pages are written. 64 KiB leaves room for whole pages
  // and read sizes around the 1 KiB that arrived, yet stays far below the 4 MiB reserved.
  EXPECT_LE(mac->receiveBufferResidentBytes(), 64u * 1024);
  EXPECT_FALSE(body);

  // The rest arrives: the whole body, in order, in the room reserved for it.
  send(1024, kAnnounced - 1024);
  ASSERT_TRUE(loop.runUntil([&] { return body.has_value(); }, 20));
  EXPECT_FALSE(body->error);
  ASSERT_EQ(body->data.size(), kAnnounced);
  // The capacity is still the announced size, so the buffer did not have to grow and copy along
  // the way.
  EXPECT_EQ(body->data.capacity(), kAnnounced);
  EXPECT_TRUE(std::equal(body->data.begin(), body->data.end(),
                         reinterpret_cast<const std::uint8_t*>(bytes.data())));
}

TEST(TlsStreamReceive, ALargeBodyIsReadOneShareATurn) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  TlsPair pair(loop);
  ASSERT_TRUE(pair.ready);
  // The odd 5 bytes make the last read a short one, so the end of the body does not fall on a
  // round size.
  constexpr std::size_t kBody = 3 * 1024 * 1024 + 5;
  const std::string bytes = patternBytes(kBody);
  bool sent = false;
  pair.phone->send(bytes, [&](std::optional<NetError> error) {
    EXPECT_FALSE(error);
    sent = true;
  });
  std::optional<NetReceiveResult> body;
  pair.mac->receive(kBody, [&](NetReceiveResult result) { body = std::move(result); });

  // One round of the loop at a time: the body never moves on by more than a
  // share, and gets there without anything but the loop's own rounds.
  std::size_t rounds = 0;
  std::size_t before = 0;
  std::size_t mostInARound = 0;
  // The cap on rounds turns a stream that stops making progress into a failure, not an endless
  // loop.
  while (!body && rounds < 100'000) {
    loop.dispatchReady();
    ++rounds;
    // Once the body has been delivered, its full size is used in place of the stream's count of
    // buffered bytes, so the last step is measured like the others.
    const std::size_t now = body ? kBody : pair.mac->receivedBytes();
    mostInARound = std::max(mostInARound, now - before);
    before = now;
  }
  ASSERT_TRUE(body);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(body->error);
  ASSERT_EQ(body->data.size(), kBody);
  EXPECT_TRUE(std::equal(body->data.begin(), body->data.end(),
                         reinterpret_cast<const std::uint8_t*>(bytes.data())));
  EXPECT_LE(mostInARound, TlsStream::kReadBytesPerTurn);
  // At one share a round at most, the body needs at least this many rounds. The division rounds
  // down, so the bound allows for the partial share at the end.
  EXPECT_GE(rounds, kBody / TlsStream::kReadBytesPerTurn);
}

TEST(TlsStreamReceive, APeerThatLeftIsReadOneShareNowAndTheRestLater) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  TlsPair pair(loop);
  ASSERT_TRUE(pair.ready);
  // Asks for a receive buffer large enough to hold the whole body in the kernel, since the
  // computer does not read it before the phone has finished sending.
  const int big = 4 * 1024 * 1024;
  ::setsockopt(pair.mac->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // More than a share, sent whole before the phone leaves; the computer has
  // not asked for it yet.
  constexpr std::size_t kBody = TlsStream::kReadBytesPerTurn + 8'192;
  const std::string bytes = patternBytes(kBody);
  bool sent = false;
  pair.phone->send(bytes, [&](std::optional<NetError> error) { sent = !error; });
  ASSERT_TRUE(loop.runUntil([&] { return sent; }, 10));
  pair.phone->cancel();
  loop.runUntilIdle();

  std::vector<NetReceiveResult> results;
  // A named `std::function` lets the callback pass itself on: after the full body it asks for one
  // more byte, and the answer to that request is the end of the stream.
  std::function<void(NetReceiveResult)> collect = [&](NetReceiveResult result) {
    const bool more = result.data.size() == kBody && !result.error;
    results.push_back(std::move(result));
    if (more) pair.mac->receive(1, collect);  // then the end
  };
  pair.mac->receive(kBody, collect);
  // Reads at once, without a round of the loop, but no more than one share. The body is 8,192
  // bytes longer than that, so its callback has not run yet.
  pair.mac->readPendingEnd();
  EXPECT_TRUE(results.empty());
  EXPECT_LE(pair.mac->receivedBytes(), TlsStream::kReadBytesPerTurn);
  EXPECT_GT(pair.mac->receivedBytes(), 0u);

  // The rest comes in the next rounds, then the end.
  ASSERT_TRUE(loop.runUntil([&] { return results.size() == 2; }, 10));
  ASSERT_EQ(results[0].data.size(), kBody);
  EXPECT_TRUE(std::equal(results[0].data.begin(), results[0].data.end(),
                         reinterpret_cast<const std::uint8_t*>(bytes.data())));
  // The end comes as a result of its own with no data, so the body before it is not reported as
  // cut short.
  EXPECT_TRUE(results[1].endOfStream);
  EXPECT_TRUE(results[1].data.empty());
}

// What the kernel holds unread on `fd`.
std::size_t unread(int fd) {
  // Stays 0 if the query fails, which then reads as an empty queue.
  int count = 0;
  ::ioctl(fd, FIONREAD, &count);
  return static_cast<std::size_t>(count);
}

// A TCP peer of one of our server streams, which is not started yet: the
// peer writes raw bytes, and `ended` is how the stream's handshake ends.
struct RawPeerOfAServer {
  // The stream is created but not started, so a test can fill the socket first and then watch how
  // the bytes are taken. An assertion that fails here leaves only this method, so callers wrap it
  // in `ASSERT_NO_FATAL_FAILURE`.
  void open(MainLoop& loop) {
    peer = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SocketAddress address = listener.address();
    ASSERT_EQ(::connect(peer.get(), address.get(), address.length), 0);
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    std::vector<std::uint8_t> key(32, 1);
    mac = TlsStream::accepted(loop, std::move(accepted->first), accepted->second,
                              TlsContext::makePsk(TlsRole::server, key));
    mac->setStateHandler([this](NetConnectionState state) {
      // Any state other than preparing is recorded, ready included, so tests still have to check
      // that the kind is failed.
      if (state.kind != NetConnectionState::Kind::preparing) ended = state;
    });
  }

  channeltest::LoopbackListener listener;
  UniqueFd peer;
  std::shared_ptr<TlsStream> mac;
  std::optional<NetConnectionState> ended;
};

// A ClientHello whose body is `helloBytes` of filler (no valid hello: TLS
// refuses it once it has all of it), in handshake records of `recordBytes`.
std::string helloInRecords(std::size_t helloBytes, std::size_t recordBytes) {
  std::string hello(1, '\x01');
  // The length follows the type byte as three bytes, highest first: 8,000 is 0x1F40 and goes out
  // as 00, 1F, 40.
  hello += static_cast<char>(helloBytes >> 16);
  hello += static_cast<char>((helloBytes >> 8) & 0xFF);
  hello += static_cast<char>(helloBytes & 0xFF);
  hello.append(helloBytes, '\x5A');
  std::string wire;
  // The four header bytes are split across records like the rest of the hello. Each record adds 5
  // bytes: 8,000 bytes of filler make 8,004 hello bytes, and at one byte a record that is 8,004 *
  // 6 = 48,024 bytes on the wire.
  for (std::size_t at = 0; at < hello.size(); at += recordBytes) {
    const std::size_t n = std::min(recordBytes, hello.size() - at);
    wire.append("\x16\x03\x01", 3);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xFF);
    wire += hello.substr(at, n);
  }
  return wire;
}

TEST(TlsStreamHandshake, WhatThePeerSendsIsReadOneShareATurn) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  RawPeerOfAServer raw;
  ASSERT_NO_FATAL_FAILURE(raw.open(loop));

  // A ClientHello at the size cap in records of 1 KiB, all in the kernel
  // before the stream looks: its body is no valid hello, so TLS refuses it
  // once it has all of it.
  const std::string wire = helloInRecords(kMaxClientHelloBytes, 1024);
  ASSERT_EQ(::send(raw.peer.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));
  // Loopback delivers at once.
  ASSERT_EQ(unread(raw.mac->fd()), wire.size());
  raw.mac->start();

  // Each round takes one share; the rest is reported again by the socket in
  // the next round, with nothing new arriving.
  std::size_t rounds = 0;
  std::size_t before = wire.size();
  std::size_t mostInARound = 0;
  while (!raw.ended && rounds < 1000) {
    loop.dispatchReady();
    ++rounds;
    // When the stream fails, it closes its socket and the descriptor becomes -1. What was left
    // then counts as taken in that round, which makes the measurement stricter, not looser.
    const std::size_t left = raw.mac->fd() >= 0 ? unread(raw.mac->fd()) : 0;
    mostInARound = std::max(mostInARound, before - left);
    before = left;
  }
  ASSERT_TRUE(raw.ended);
  EXPECT_EQ(raw.ended->kind, NetConnectionState::Kind::failed);
  EXPECT_LE(mostInARound, TlsStream::kHandshakeBytesPerTurn);
  // The lower bound shows that the work really was spread over turns; a stream that read it all at
  // once would finish in too few rounds.
  EXPECT_GE(rounds, wire.size() / TlsStream::kHandshakeBytesPerTurn);
}

TEST(TlsStreamHandshake, OversizedHelloIsRefusedOnItsFirstBytes) {
  // A hello announced over the cap, in records of one byte: refused after a
  // few dozen bytes, long before the rest is in.
  MainLoop loop(MainLoop::Mode::virtualTime);
  RawPeerOfAServer raw;
  ASSERT_NO_FATAL_FAILURE(raw.open(loop));
  const std::string header("\x01\x00\x40\x01", 4);  // 16,385 bytes announced
  std::string wire;
  // 2,004 hello bytes go out as 6-byte records, 12,024 bytes in all. That is less than the 16,385
  // announced, so the refusal can only come from the announced length, never from counting what
  // arrived.
  for (char byte : header + std::string(2000, '\x5A')) {
    // The length is given explicitly because the literal contains a zero byte, where a plain C
    // string would end.
    wire.append("\x16\x03\x01\x00\x01", 5);
    wire += byte;
  }
  ASSERT_EQ(::send(raw.peer.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));
  raw.mac->start();
  ASSERT_TRUE(loop.runUntil([&] { return raw.ended.has_value(); }, 10));
  EXPECT_EQ(raw.ended->kind, NetConnectionState::Kind::failed);
  ASSERT_TRUE(raw.ended->error);
  // The text separates this refusal from an ordinary TLS failure, which would also end in the
  // failed state.
  EXPECT_EQ(raw.ended->error->description, kTlsHelloTooLarge);
  EXPECT_EQ(raw.mac->fd(), -1) << "closed at once";
}

TEST(TlsStreamHandshake, APeerThatLeftIsWorkedThroughForOneShareAtMost) {
  // What a peer sent before it left, and how the computer settles it when it
  // looks for ends before judging a newcomer.
  struct Case {
    const char* what;
    std::size_t helloBytes;  // a ClientHello of this size, in records of `recordBytes`
    std::size_t recordBytes;
    // Null where TLS words the failure itself; the test then asks only that there is an error.
    const char* error;  // how the handshake ends
  };
  // The first row puts 48,024 bytes on the wire, so one share leaves the hello unfinished and the
  // peer counts as gone. The second is 204 hello bytes in two records, 214 bytes in all, which one
  // share covers.
  const Case cases[] = {
      {"a hello much larger than a share, one byte a record", 8'000, 1,
       "The peer left before the TLS handshake completed."},
      {"a small hello, then gone: all of it is TLS's to judge", 200, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MainLoop loop(MainLoop::Mode::virtualTime);
    RawPeerOfAServer raw;
    ASSERT_NO_FATAL_FAILURE(raw.open(loop));
    const std::string wire = helloInRecords(c.helloBytes, c.recordBytes);
    ASSERT_EQ(::send(raw.peer.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
    // The peer has received nothing it did not read, so closing it sends a normal end after the
    // data and the computer can still read the bytes.
    raw.peer.reset();
    raw.mac->start();
    // Settled at once, without a round of the loop.
    raw.mac->readPendingEnd();
    ASSERT_TRUE(raw.ended);
    EXPECT_EQ(raw.ended->kind, NetConnectionState::Kind::failed);
    ASSERT_TRUE(raw.ended->error);
    if (c.error) {
      EXPECT_EQ(raw.ended->error->description, c.error);
    }
    EXPECT_EQ(raw.mac->fd(), -1);
  }
}

TEST(GracefulClose, APeerThatKeepsSendingIsDrainedOneShareATurn) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  channeltest::LoopbackListener listener;
  UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Large buffers on both ends let more than one share pile up, which the assertion on `written`
  // below then confirms.
  const int big = 4 * 1024 * 1024;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  SocketAddress address = listener.address();
  ASSERT_EQ(::connect(peer.get(), address.get(), address.length), 0);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  UniqueFd ours = std::move(accepted->first);
  ::setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // The peer fills both socket buffers before the close begins.
  const std::string chunk(65'536, 'x');
  std::size_t written = 0;
  // Writes without waiting until the kernel takes no more. A write may be partial, so the amount
  // actually accepted is added up.
  for (;;) {
    ssize_t n = ::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ASSERT_GT(written, kGracefulCloseBytesPerTurn + 65'536) << "more than one share waits";
  // What we have read: neither still unsent at the peer nor waiting in our
  // receive queue (loopback delivers at once; data received but not yet
  // acknowledged counts once, in our queue).
  auto consumed = [&, fd = ours.get()] {
    int unsent = 0;
    ::ioctl(peer.get(), SIOCOUTQNSD, &unsent);
    // With 3,000,000 bytes written, 1,000,000 unsent and 500,000 in our queue, 1,500,000 have been
    // read.
    return written - static_cast<std::size_t>(unsent) - unread(fd);
  };

  closeGracefully(loop, std::move(ours), nullptr, /*tlsUp=*/false);
  std::size_t before = consumed();
  // The closing call may itself read before the loop turns, so that amount counts as the first
  // round and is held to the same limit.
  std::size_t mostInARound = before;
  std::size_t rounds = 0;
  // Ends when everything written has been read; the cap on rounds makes a stuck drain fail the
  // check below.
  while (before < written && rounds < 1000) {
    loop.dispatchReady();
    ++rounds;
    const std::size_t now = consumed();
    mostInARound = std::max(mostInARound, now - before);
    before = now;
  }
  EXPECT_EQ(before, written) << "drained in the end";
  EXPECT_LE(mostInARound, kGracefulCloseBytesPerTurn);

  // When the peer ends too, the socket is closed.
  ::shutdown(peer.get(), SHUT_WR);
  loop.runUntilIdle();
  EXPECT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1) << "closed at our end";
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Writing to a connection that has been reset raises SIGPIPE, which by default ends the process.
// Getting as far as the final checks shows that the channel turned the broken connection into a
// failed state instead.
TEST_F(LoopbackChannel, PeerResetFailsTheChannelWithoutKillingTheProcess) {
  UniqueFd raw(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  SocketAddress address = listener.address();
  ::connect(raw.get(), address.get(), address.length);
  acceptMac();
  SslPtr ssl(SSL_new(client.tls->get()));
  // OpenSSL does not take ownership of a descriptor set this way, so `raw` remains the one that
  // closes it.
  SSL_set_fd(ssl.get(), raw.get());
  // The socket is non-blocking and the other end runs on this same thread, so the handshake is
  // tried again at each look while the loop lets the computer answer.
  ASSERT_TRUE(runUntil([&] { return SSL_connect(ssl.get()) == 1; }));
  std::vector<std::uint8_t> hello = wire(helloMessage(plainHello()));
  ASSERT_EQ(SSL_write(ssl.get(), hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  ASSERT_TRUE(runUntil([&] { return mac->state() == KivConnectionState::connected(); }));

  // An abortive close: the kernel answers the computer's next bytes with a reset.
  linger abortive{1, 0};
  ::setsockopt(raw.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  // Closes the socket underneath OpenSSL without a TLS shutdown, so the computer gets no notice of
  // a regular end.
  raw.reset();
  // About 3 MB is far more than one small write, so the computer is likely to be still sending
  // when the reset reaches it.
  mac->send(frameMessage(3'000'000));
  ASSERT_TRUE(runUntil([&] { return mac->closed(); }));
  EXPECT_EQ(mac->state().kind, KivConnectionState::Kind::failed);
  const std::string& text = mac->state().failureMessage;
  // Either a write or a read can run into the reset first, depending on timing, so both texts are
  // accepted.
  EXPECT_TRUE(text.rfind("Sending failed: ", 0) == 0 ||
              text.rfind("Connection interrupted: ", 0) == 0)
      << text;
}

}  // namespace
}  // namespace kiv
