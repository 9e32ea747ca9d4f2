#pragma once

// A listening TCP socket on the main loop: dual-stack IPv6 (IPv4 peers arrive as
// IPv4-mapped addresses), or IPv4 alone where the system has no IPv6, or the IPv4
// loopback address only. Accepted sockets are non-blocking and close-on-exec and
// are handed to `onConnection`, which owns them from then on, at most
// `acceptBatch` per round of the loop.
//
// Errors are values: `start` returns a socket, bind or listen error (a port in
// use, no permission) at once; an accept error that leaves the socket unusable
// arrives later as the `failed` state. Nothing throws.
//
// Thread: the loop thread. State and connection callbacks never run inside the
// call that caused them. Lifetime: must not outlive the loop; destroying the
// listener closes the socket without reporting anything.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/loop/MainLoop.h"
#include "platform/net/NetError.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/UniqueFd.h"

namespace kiv {

struct TcpListenerState {
  enum class Kind { setup, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<NetError> error;  // present for failed
};

class TcpListener {
 public:
  enum class Scope {
    any,       // every interface, IPv6 and IPv4
    loopback,  // 127.0.0.1 only (tests)
  };

  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    Scope scope = Scope::any;
    // Connections the kernel queues before they are accepted: sized for a burst.
    int backlog = SOMAXCONN;
    // Connections accepted per readiness report at most; the rest wait for the
    // next round of the loop, so a flood of connections never holds up timers
    // and other work for longer than one batch.
    std::size_t acceptBatch = 64;
  };

  TcpListener(MainLoop& loop, Options options);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Opens, binds and listens, then reports ready from the loop. Returns the
  // error when the socket cannot be made, bound or put to listen; the listener
  // has then ended and reports nothing. Once only (a second call returns nothing
  // and does nothing).
  [[nodiscard]] std::optional<NetError> start();
  // Stops accepting and closes the socket; reports cancelled from the loop unless
  // the listener already ended. Idempotent.
  void cancel();

  // The bound port once ready; no value before and after the socket is closed.
  std::optional<std::uint16_t> port() const;

  std::function<void(TcpListenerState)> onState;
  std::function<void(UniqueFd socket, SocketAddress peer)> onConnection;

 private:
  void fail(int errnum);
  void report(TcpListenerState state);
  void acceptReady();
  void closeSocket();

  MainLoop& loop_;
  Options options_;
  bool started_ = false;
  bool ended_ = false;
  std::optional<std::uint16_t> port_;
  UniqueFd socket_;
  MainLoop::Handle watch_;   // destroyed before the socket is closed
  MainLoop::Handle resume_;  // re-arms accepting after running out of descriptors
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
