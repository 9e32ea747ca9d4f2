/*
 * Stands in for a network peer in memory: the port's closures queue sends and hold one receive
 * request, while the owner of the object completes sends, feeds bytes, and ends or fails the
 * stream. Completions and state reports go through the loop's post, and the closures share the
 * object's queues and counters.
 */
#include "platform/net/SimulatedConnection.h"

#include <stdexcept>
#include <utility>

namespace kiv {

std::shared_ptr<SimulatedConnection> SimulatedConnection::make(MainLoop& loop) {
  return std::make_shared<SimulatedConnection>(Key{}, loop);
}

NetConnection SimulatedConnection::port() {
  auto self = shared_from_this();
  NetConnection port;
  port.setStateHandler = [self](std::function<void(NetConnectionState)> handler) {
    self->stateHandler_ = std::move(handler);
  };
  port.start = [self] { ++self->startCount; };
  port.cancel = [self] {
    ++self->cancelCount;
    self->sendCompletions_.clear();
    self->inFlight.clear();
    self->receiveDone_ = nullptr;
    self->receiveCount_.reset();
  };
  port.send = [self](std::string bytes, std::function<void(std::optional<NetError>)> done) {
    self->inFlight.push_back(std::move(bytes));
    // Pushed in step with inFlight, so the fronts of both queues belong to the same send.
    self->sendCompletions_.push_back(std::move(done));
    if (self->autoCompleteSends) self->completeSend();
  };
  port.receive = [self](std::size_t count, std::function<void(NetReceiveResult)> done) {
    if (self->receiveDone_) throw std::logic_error("SimulatedConnection: one receive at a time");
    self->receiveCount_ = count;
    self->receiveDone_ = std::move(done);
    self->tryDeliver();
  };
  port.tlsMetadata = [self] { return self->metadata; };
  port.remoteAddress = [self] { return self->remote; };
  return port;
}

void SimulatedConnection::report(NetConnectionState state) {
  // A report waiting in the loop does not keep the connection alive, and it goes to the handler
  // set when it runs.
  std::weak_ptr<SimulatedConnection> weak = weak_from_this();
  loop_.post([weak, state] {
    auto self = weak.lock();
    if (self && self->stateHandler_) {
      // The copy lets the handler replace or clear stateHandler_ while it is running.
      auto handler = self->stateHandler_;
      handler(state);
    }
  });
}

void SimulatedConnection::completeSend(std::optional<NetError> error) {
  if (sendCompletions_.empty()) throw std::logic_error("SimulatedConnection: no send in flight");
  auto done = std::move(sendCompletions_.front());
  sendCompletions_.pop_front();
  auto bytes = std::move(inFlight.front());
  inFlight.pop_front();
  // Bytes of a failed send are dropped and never show up in written.
  if (!error) written.push_back(std::move(bytes));
  loop_.post([done = std::move(done), error] {
    if (done) done(error);
  });
}

void SimulatedConnection::feed(std::span<const std::uint8_t> bytes) {
  inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
  tryDeliver();
}

void SimulatedConnection::feed(std::string_view bytes) {
  inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
  tryDeliver();
}

void SimulatedConnection::endStream() {
  ended_ = true;
  tryDeliver();
}

void SimulatedConnection::failReceive(NetError error) {
  receiveError_ = std::move(error);
  tryDeliver();
}

std::optional<std::size_t> SimulatedConnection::receiveRequested() const {
  return receiveCount_;
}

void SimulatedConnection::tryDeliver() {
  // Called both when a request arrives and when data, an end or an error does, so either may come
  // first.
  if (!receiveDone_ || !receiveCount_) return;
  std::size_t count = *receiveCount_;
  NetReceiveResult result;
  if (receiveError_) {
    // An error goes ahead of buffered bytes, which stay for later requests, and is reported once.
    result.error = std::exchange(receiveError_, std::nullopt);
  } else if (inbound_.size() >= count) {
    result.data.assign(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
  } else if (ended_) {
    // With 3 bytes left and 5 requested, the 3 arrive together with the end; had 5 been left, they
    // would arrive without it and the next request would report it.
    result.data.assign(inbound_.begin(), inbound_.end());
    inbound_.clear();
    result.endOfStream = true;
  } else {
    return;
  }
  auto done = std::move(receiveDone_);
  // A moved-from function need not be empty, and receive refuses a new request while this one is
  // set.
  receiveDone_ = nullptr;
  receiveCount_.reset();
  loop_.post(
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

}  // namespace kiv
