#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/DisplaySocket.h"

namespace kiv::test {

// A relay between X clients and a server, at a display number of its own (an
// abstract socket, which Xlib tries first). What the first client sends can be
// held back in the relay, as if the server had not read it yet, while later
// clients pass freely: the order of two connections' requests on the server,
// made visible; such a hold ends by itself at a bound. What the server sends
// to every client can be held back for a while too, as on a slow link: events
// and replies stay in order, only late.
class HoldingRelay {
 public:
  explicit HoldingRelay(const std::string& serverName) : server_(std::stoi(serverName.substr(1))) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    // Far above the numbers servers take (they start from 0): the first free
    // one from a place of this process's own.
    for (int number = 3000 + getpid() % 1000; number < 5000 && number_ < 0; ++number)
      if (bindDisplaySocket(listener_, number)) number_ = number;
    if (number_ < 0 || ::listen(listener_, 8) != 0) return;
    thread_ = std::thread([this] { relay(); });
  }
  ~HoldingRelay() {
    if (thread_.joinable()) {
      stop_ = true;
      poke();
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  bool started() const { return thread_.joinable(); }
  std::string name() const { return ":" + std::to_string(number_); }
  int clients() const { return clients_.load(); }
  // How many times the relay passed on what client `index` (0 the first) sent:
  // a client that waits for each answer before it asks again is counted once
  // per request it made.
  int reads(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < reads_.size() ? reads_[index] : 0;
  }
  // Holds (or lets go of) what the first client sends. Returns once the relay
  // goes by it (false if it did not within ten seconds): nothing the first
  // client sends after this passes while held. A hold ends by itself once
  // `bound` has passed on the relay's own clock, whatever the client and the
  // test are doing meanwhile, so a stuck test never holds its client for ever.
  bool hold(bool held, std::chrono::milliseconds bound = kHoldBound) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      holdBound_ = bound;
      ++holds_;
    }
    return settle();
  }
  // Whether the last hold is still on: false once it was let go of, or ended
  // by itself at its bound.
  bool holding() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Returns once the relay goes by it (false as for `hold`): nothing the server
  // sends to any client from now on passes for `duration`; then it all goes on
  // in order.
  bool holdServer(std::chrono::milliseconds duration) {
    serverHeldUntil_ = (std::chrono::steady_clock::now() + duration).time_since_epoch().count();
    return settle();
  }

  // Far longer than any test holds a client for.
  static constexpr std::chrono::milliseconds kHoldBound{20000};

 private:
  using Clock = std::chrono::steady_clock;

  void poke() { [[maybe_unused]] auto n = ::write(wake_[1], "x", 1); }
  bool settle() {
    std::unique_lock lock(mutex_);
    const int asked = ++asked_;
    poke();
    return settled_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ >= asked; });
  }
  // Copies what one side sent to the other; false when it closed.
  static bool pass(int from, int to) {
    char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    for (ssize_t sent = 0; got > 0 && sent < got;) {
      const ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (n <= 0) return false;
      sent += n;
    }
    return got > 0;
  }
  static int millisecondsUntil(Clock::time_point then, Clock::time_point now) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(then - now).count());
  }
  void relay() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    int holdsSeen = 0;
    Clock::time_point holdEnds;
    while (!stop_) {
      const auto now = Clock::now();
      bool held = false;
      {
        std::lock_guard lock(mutex_);
        // Each hold's bound starts when this thread first sees it.
        if (holds_ != holdsSeen) {
          holdsSeen = holds_;
          holdEnds = now + holdBound_;
        }
        if (held_ && now >= holdEnds) held_ = false;
        held = held_;
        seen_ = asked_;
      }
      settled_.notify_all();
      const Clock::time_point serverHeldUntil{Clock::duration(serverHeldUntil_.load())};
      const bool serverHeld = now < serverHeldUntil;
      int timeout = -1;
      if (serverHeld) timeout = millisecondsUntil(serverHeldUntil, now);
      if (held && !pairs.empty()) {
        const int left = millisecondsUntil(holdEnds, now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        fds.push_back({pairs[i].first, static_cast<short>(i == 0 && held ? 0 : POLLIN), 0});
        fds.push_back({pairs[i].second, static_cast<short>(serverHeld ? 0 : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drained[64];
        [[maybe_unused]] auto n = ::read(wake_[0], drained, sizeof drained);
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool fromClient = fds[2 + 2 * i].revents & (POLLIN | POLLHUP);
        if (fromClient) {
          std::lock_guard lock(mutex_);
          ++reads_[i];
        }
        const bool open = (!fromClient || pass(pairs[i].first, pairs[i].second)) &&
                          (!(fds[3 + 2 * i].revents & (POLLIN | POLLHUP)) ||
                           pass(pairs[i].second, pairs[i].first));
        if (!open) {
          ::close(pairs[i].first);
          ::close(pairs[i].second);
          pairs[i] = {-1, -1};  // poll skips it from now on
        }
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The server's own socket, which no other server can hold.
        const int server = connectToDisplay(server_);
        if (client >= 0 && server >= 0) {
          pairs.emplace_back(client, server);
          {
            std::lock_guard lock(mutex_);
            reads_.push_back(0);
          }
          ++clients_;
        } else {
          for (int fd : {client, server})
            if (fd >= 0) ::close(fd);
        }
      }
    }
    for (auto [client, server] : pairs)
      if (client >= 0) {
        ::close(client);
        ::close(server);
      }
  }

  int server_;  // the display number of the server relayed to
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int number_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  // Under `mutex_`: the hold on the first client, its bound, and how many
  // holds were asked for; the requests to go by and how many the relay saw;
  // how many reads the relay made from each client.
  bool held_ = false;
  std::chrono::milliseconds holdBound_{kHoldBound};
  int holds_ = 0;
  int asked_ = 0;
  int seen_ = 0;
  std::vector<int> reads_;
  std::atomic<Clock::rep> serverHeldUntil_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::thread thread_;
};

}  // namespace kiv::test
