#pragma once

// The port of one byte-stream connection to a peer, as a message channel uses
// it: filled by the TLS backend (TlsStream) or by the simulation
// (SimulatedConnection).
//
// Thread: the loop thread. Completions and state changes never run inside the
// call that caused them; they arrive later from the loop.
//
// Lifetime: the closures keep the connection alive; dropping the port without
// `cancel` tears the connection down without a graceful close.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "platform/net/NetError.h"
#include "platform/net/SocketAddress.h"

namespace kiv {

struct NetConnectionState {
  enum class Kind {
    preparing,  // connecting or handshaking
    waiting,    // cannot make progress for now (carries the error), e.g. refused
    ready,      // TLS is up; metadata and remote address are known
    failed,     // ended by an error (carries it)
    cancelled,  // ended by `cancel`
  };
  Kind kind = Kind::preparing;
  std::optional<NetError> error;
};

// What TLS negotiated; present once the connection is ready.
struct TlsMetadata {
  std::uint16_t protocolVersion = 0;  // 0x0303 for TLS 1.2
  std::uint16_t cipherSuite = 0;      // IANA number, 0x00A8 for PSK-AES128-GCM-SHA256
  std::string alpn;                   // empty when none was agreed
};

// The outcome of one receive request.
struct NetReceiveResult {
  // Exactly the requested count, or fewer when the stream ended or failed
  // first. Read in place, never zero-filled first; padded for reading in place
  // (ByteBuffer::kPadding).
  ByteBuffer data;
  // The peer ended the stream (close_notify or FIN) and no more data follows.
  bool endOfStream = false;
  std::optional<NetError> error;
};

struct NetConnection {
  // Receives each state change; replace with nullptr to stop hearing them.
  std::function<void(std::function<void(NetConnectionState)>)> setStateHandler;
  // Connects (client side) and runs the TLS handshake. Once only.
  std::function<void()> start;
  // Ends the connection: a graceful TLS close (close_notify, then FIN, then
  // the socket is closed once the peer has finished or after a short grace
  // period) so bytes already written still reach the peer. Outstanding
  // completions are dropped without running. Idempotent.
  std::function<void()> cancel;
  // Writes the bytes (held in a string) after those of earlier sends; the
  // completion runs once, with no error when every byte was handed to the kernel.
  std::function<void(std::string bytes, std::function<void(std::optional<NetError>)> completion)>
      send;
  // Reads exactly `count` bytes (fewer only at the end of the stream or on an
  // error). One request at a time.
  std::function<void(std::size_t count, std::function<void(NetReceiveResult)> completion)> receive;
  // When the kernel already knows that the peer ended the connection (its FIN
  // or a reset), handles now, inside this call, what the peer sent before the
  // end and the end itself, instead of at a later round of the loop, as far as
  // one turn's share of work goes. While TLS is up, the outstanding receive
  // completes (possibly several times, as the receiver asks again) up to the
  // end of the stream or the error; what lies beyond the share is read in
  // later rounds. Before TLS is up (started, handshake under way), the
  // handshake runs on what arrived: it fails on the end, or when the peer left
  // more than a share unread, reported through the state handler, unless it
  // completes first. Does nothing otherwise. Optional: a connection without it
  // reports ends from the loop only.
  std::function<void()> readPendingEnd;
  std::function<std::optional<TlsMetadata>()> tlsMetadata;
  // The peer's address, IPv4-mapped IPv6 left as the kernel reports it.
  std::function<std::optional<SocketAddress>()> remoteAddress;
};

}  // namespace kiv
