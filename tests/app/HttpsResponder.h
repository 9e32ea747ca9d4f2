#pragma once

// A scripted HTTPS server on 127.0.0.1 for the update fetch tests: a thread that
// accepts one connection after another, completes TLS with a self-signed
// certificate for the address 127.0.0.1 (made with the openssl command in a
// scratch folder), reads each request head, records it and hands the connection
// to the test's script.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

struct SelfSignedCertificate {
  std::filesystem::path folder;
  std::filesystem::path certificate;
  std::filesystem::path key;

  SelfSignedCertificate() {
    char pattern[] = "/tmp/pivra-https.XXXXXX";
    folder = mkdtemp(pattern);
    certificate = folder / "cert.pem";
    key = folder / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + certificate.string() + " >/dev/null 2>&1";
    ok = std::system(command.c_str()) == 0;
  }
  ~SelfSignedCertificate() { std::filesystem::remove_all(folder); }
  bool ok = false;
};

class HttpsResponder {
 public:
  struct Connection {
    SSL* ssl;
    std::string request;
    // False once the peer is gone.
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Waits up to `seconds` for the peer to close; true when it did.
    bool waitForClose(double seconds) {
      pollfd p{SSL_get_fd(ssl), POLLIN, 0};
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 50) > 0) {
          char byte;
          int n = SSL_read(ssl, &byte, 1);
          if (n <= 0) return true;
        }
      }
      return false;
    }
  };
  using Script = std::function<void(Connection&)>;

  // `tls` false: the server accepts TCP and never starts TLS (the script still runs).
  HttpsResponder(const SelfSignedCertificate& certificate, Script script, bool tls = true)
      : script_(std::move(script)), tls_(tls) {
    // The server writes into connections the client has dropped on purpose.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certificate.certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certificate.key.c_str(), SSL_FILETYPE_PEM);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsResponder() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path = "/updates/companion.json") const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  int port = 0;

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      Connection connection{ssl, {}};
      if (tls_ && SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (connection.request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          connection.request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(connection.request);
        }
        script_(connection);
        SSL_shutdown(ssl);
      } else if (!tls_) {
        script_(connection);
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  Script script_;
  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kiv::test
