#pragma once

// The simulation of the NetConnection port: a connection whose every event the
// test decides. Sends wait until the test completes them (or complete at once
// with `autoCompleteSends`); received bytes come from `feed`; state changes
// from `report`. Completions are posted to the loop, never run inside the call
// that caused them, as with the real backend.
//
// Thread: the loop thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/net/NetConnection.h"

namespace kiv {

class SimulatedConnection : public std::enable_shared_from_this<SimulatedConnection> {
  struct Key {};

 public:
  static std::shared_ptr<SimulatedConnection> make(MainLoop& loop);
  explicit SimulatedConnection(Key, MainLoop& loop) : loop_(loop) {}

  // The port; its closures share ownership of the simulation.
  NetConnection port();

  // Test side.
  // Hands a state to the installed handler (posted to the loop).
  void report(NetConnectionState state);
  // Completes the oldest send handed to the connection.
  void completeSend(std::optional<NetError> error = std::nullopt);
  // Bytes the peer sent; satisfies the pending receive once enough are there.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);
  // The peer ends its stream after the bytes fed so far.
  void endStream();
  // The next receive completes with this error.
  void failReceive(NetError error);

  bool autoCompleteSends = false;
  std::optional<TlsMetadata> metadata;
  std::optional<SocketAddress> remote;

  int startCount = 0;
  int cancelCount = 0;
  bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
  // Sends handed over and not yet completed, oldest first.
  std::deque<std::string> inFlight;
  // Sends completed without error, in order.
  std::vector<std::string> written;
  // The count of the outstanding receive request, if any.
  std::optional<std::size_t> receiveRequested() const;

 private:
  void tryDeliver();

  MainLoop& loop_;
  std::function<void(NetConnectionState)> stateHandler_;
  std::deque<std::function<void(std::optional<NetError>)>> sendCompletions_;
  std::vector<std::uint8_t> inbound_;
  bool ended_ = false;
  std::optional<NetError> receiveError_;
  std::optional<std::size_t> receiveCount_;
  std::function<void(NetReceiveResult)> receiveDone_;
};

}  // namespace kiv
