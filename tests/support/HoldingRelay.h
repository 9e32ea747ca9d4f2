#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::test {

// A relay between X clients and a server, at a display number of its own (an
// abstract socket, which Xlib tries first). What the first client sends can be
// held back in the relay, as if the server had not read it yet, while later
// clients pass freely: the order of two connections' requests on the server,
// made visible. What the server sends to every client can be held back for a
// while too, as on a slow link: events and replies stay in order, only late.
class HoldingRelay {
 public:
  explicit HoldingRelay(const std::string& serverName) : server_("/tmp/.X11-unix/X") {
    server_ += serverName.substr(1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    for (int number = 3000 + getpid() % 1000; number < 5000 && number_ < 0; ++number) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0) number_ = number;
    }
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
  // Returns once the relay goes by it: nothing the first client sends after
  // this passes while held.
  void hold(bool held) {
    held_ = held;
    settle();
  }
  // Returns once the relay goes by it: nothing the server sends to any client
  // from now on passes for `duration`; then it all goes on in order.
  void holdServer(std::chrono::milliseconds duration) {
    serverHeldUntil_ = (std::chrono::steady_clock::now() + duration).time_since_epoch().count();
    settle();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void poke() { [[maybe_unused]] auto n = ::write(wake_[1], "x", 1); }
  void settle() {
    const int asked = ++asked_;
    poke();
    while (seen_.load() < asked) std::this_thread::yield();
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
  void relay() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!stop_) {
      const int asked = asked_.load();
      const bool held = held_.load();
      const Clock::time_point serverHeldUntil{Clock::duration(serverHeldUntil_.load())};
      const auto now = Clock::now();
      const bool serverHeld = now < serverHeldUntil;
      int timeout = -1;
      if (serverHeld)
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(serverHeldUntil - now).count());
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        fds.push_back({pairs[i].first, static_cast<short>(i == 0 && held ? 0 : POLLIN), 0});
        fds.push_back({pairs[i].second, static_cast<short>(serverHeld ? 0 : POLLIN), 0});
      }
      seen_ = asked;
      if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drained[64];
        [[maybe_unused]] auto n = ::read(wake_[0], drained, sizeof drained);
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool open = (!(fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) ||
                           pass(pairs[i].first, pairs[i].second)) &&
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
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server_.c_str(), sizeof address.sun_path - 1);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          pairs.emplace_back(client, server);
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

  std::string server_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int number_ = -1;
  std::atomic<bool> held_{false};
  std::atomic<Clock::rep> serverHeldUntil_{0};
  std::atomic<int> asked_{0};
  std::atomic<int> seen_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::thread thread_;
};

}  // namespace kiv::test
