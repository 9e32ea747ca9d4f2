/*
 * The builders fill KivMessage values with fixed contents, apart from the few fields a test passes
 * in. wire() encodes such a message into one byte vector, and unwire() goes back by dropping the
 * length prefix and decoding the rest. framed() writes that prefix by hand, so its body need not
 * be a message that decodes. For a real connection, a test constructs LoopbackListener, connects
 * to its address() and then calls accept() for the other end.
 */
#pragma once

// Shared helpers of the SecureChannel tests: small valid messages, the wire
// form of a message, and a loopback listening socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/SocketAddress.h"
#include "platform/net/UniqueFd.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessage.h"

namespace kiv::channeltest {

inline KivClientInfo plainHello(std::string name = "Test iPhone") {
  KivClientInfo hello;
  hello.name = std::move(name);
  hello.version = 1;
  return hello;
}

// Starts from plainHello(), so name and version match it and the two differ just in the optional
// fields set here.
inline KivClientInfo fullHello() {
  KivClientInfo hello = plainHello();
  hello.separateCursor = true;
  hello.videoCodecs = std::vector<std::string>{"hevc"};
  hello.cursorShapes = true;
  hello.sessionHandoff = true;
  return hello;
}

inline KivMessage helloMessage(KivClientInfo info) {
  return KivMessage{KivMessage::Hello{info}};
}
inline KivMessage ping(std::uint64_t n) {
  return KivMessage{KivMessage::Ping{n}};
}
inline KivMessage pong(std::uint64_t n) {
  return KivMessage{KivMessage::Pong{n}};
}

// jpegBytes must be at least 2, because the first two bytes are overwritten with the JPEG
// start-of-image marker FF D8. The rest is filler, not a decodable picture.
inline KivMessage frameMessage(std::size_t jpegBytes = 16) {
  std::vector<std::uint8_t> jpeg(jpegBytes, 0x42);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  KivFrame frame;
  frame.jpeg = Bytes(std::move(jpeg));
  frame.width = 4;
  frame.height = 4;
  return KivMessage{KivMessage::Frame{frame}};
}

inline KivMessage statusMessage(bool streaming, std::optional<Uuid> cursorStream,
                                std::optional<bool> updatingViewport = std::nullopt) {
  KivHostStatus status;
  status.hostName = "Studio";
  status.streaming = streaming;
  status.message = "Sharing";
  status.cursorStreamID = cursorStream;
  status.updatingViewport = updatingViewport;
  return KivMessage{KivMessage::Status{status}};
}

inline KivMessage cursorMessage(const Uuid& stream, std::uint64_t acknowledged = 0) {
  KivCursorState state;
  state.streamID = stream;
  state.acknowledgedMove = acknowledged;
  return KivMessage{KivMessage::Cursor{state}};
}

inline std::vector<std::uint8_t> wire(const KivMessage& message) {
  auto bytes = encodeWireMessage(message);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A body of any content behind its length field, as a frame on the wire.
inline std::string framed(std::string_view body) {
  std::string frame(kWireLengthFieldBytes, '\0');
  for (std::size_t i = 0; i < kWireLengthFieldBytes; ++i) {
    // Most significant byte first: a 300-byte body (0x12C) gives 00 00 01 2C. The shift starts at
    // 24, so it fits a four-byte length field.
    frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  }
  return frame.append(body);
}

// The message of one complete frame (length prefix included).
inline KivMessage unwire(const std::vector<std::uint8_t>& frame) {
  // The frame must hold at least the 4 prefix bytes; their value is not compared with the body's
  // size.
  return decodeWireBody(std::vector<std::uint8_t>(frame.begin() + 4, frame.end()));
}

// A listening TCP socket on 127.0.0.1, any free port, non-blocking.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), 8);
    // The port was left at zero for bind, so the kernel picks one; getsockname reads it back, in
    // network byte order.
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }
  SocketAddress address() const { return *SocketAddress::numeric("127.0.0.1", port_); }

  // One pending connection, if any.
  std::optional<std::pair<UniqueFd, SocketAddress>> accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // The listener is non-blocking, so this returns at once when nobody is waiting. On Linux the
    // accepted socket does not inherit that flag and is blocking.
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    // Any accept error, not just an empty queue, ends up as nullopt.
    if (fd < 0) return std::nullopt;
    return std::make_pair(UniqueFd(fd),
                          SocketAddress::from(reinterpret_cast<sockaddr*>(&peer), length));
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kiv::channeltest
