/*
 * A background thread takes clients one after another from the listener, and each is handled to
 * its end before the next is accepted. A client's request head is stored first, then either
 * refused or turned into a connection to the loopback port it names, after which bytes are copied
 * both ways. The test's thread shares only the stop flag and the mutex-guarded list of heads with
 * it, so a test may read the heads while a tunnel is open.
 */
#pragma once

// An HTTP CONNECT proxy on 127.0.0.1 for the update fetch tests: a thread that
// accepts one client at a time, records its CONNECT request, opens the tunnel to
// the requested loopback port, answers "200 Connection established" (or the
// answer it was given) and relays bytes both ways until either side closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

class ConnectProxy {
 public:
  // The answer is sent as it stands once the target is connected, so a test can make the proxy
  // refuse, or send an interim block first.
  explicit ConnectProxy(
      std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n")
      : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    // The address was bound with port 0, so the kernel chose a free port; it is read back here for
    // `url`.
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Started last: the thread uses the listener, and `port` is not written again after this.
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // The flag must be set before the join, which otherwise never returns, and the listener is
    // closed only when the thread no longer polls it.
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The request heads the proxy received, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int port = 0;

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop see the stop flag when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      tunnel(client);
      close(client);
    }
  }

  void tunnel(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (!head.starts_with(prefix)) {
      writeAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `stoi` stops at the first character that is no digit: "40123 HTTP/1.1" gives 40123.
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(prefix.size()))));
    if (connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      close(target);
      return;
    }
    writeAll(client, answer_);
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    while (!stopping_) {
      if (poll(fds, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        // `1 - i` is the other end. A read of 0 (closed) or a failed write ends the whole tunnel.
        open =
            n > 0 && writeAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      if (!open) break;
    }
    close(target);
  }

  // `send` may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a closed
  // peer into a false return instead of a SIGPIPE that would end the test program.
  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string answer_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kiv::test
