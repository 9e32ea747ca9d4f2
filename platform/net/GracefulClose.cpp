#include "platform/net/GracefulClose.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv {
namespace {

class GracefulClose : public std::enable_shared_from_this<GracefulClose> {
 public:
  GracefulClose(MainLoop& loop, UniqueFd fd, SslPtr ssl, bool tlsUp)
      : loop_(loop),
        fd_(std::move(fd)),
        ssl_(std::move(ssl)),
        notifyPending_(tlsUp && ssl_ != nullptr) {}

  void begin(double graceSeconds) {
    auto self = shared_from_this();
    // The callbacks own the closing; cancelling them lets it go.
    watch_ = loop_.watch(fd_.get(), 0, [self](std::uint32_t) { self->step(); });
    timer_ = loop_.after(graceSeconds, [self] { self->finish(); });
    step();
  }

 private:
  void step() {
    if (!fd_) return;
    if (notifyPending_) {
      ERR_clear_error();
      int result = SSL_shutdown(ssl_.get());
      if (result < 0 && SSL_get_error(ssl_.get(), result) == SSL_ERROR_WANT_WRITE) {
        watch_.setEvents(EPOLLOUT);
        return;
      }
      ERR_clear_error();
      notifyPending_ = false;  // sent, or the session cannot send it: move on
    }
    if (!finSent_) {
      ::shutdown(fd_.get(), SHUT_WR);
      finSent_ = true;
    }
    // One turn's share: what lies beyond it waits in the socket, reported
    // again by the level-triggered watch in the next round, so a peer that
    // keeps sending during the grace period holds no turn for long.
    char buffer[16'384];
    std::size_t drained = 0;
    while (drained < kGracefulCloseBytesPerTurn) {
      // Never waits, whatever the descriptor's own mode.
      const std::size_t wanted = std::min(sizeof buffer, kGracefulCloseBytesPerTurn - drained);
      ssize_t n = ::recv(fd_.get(), buffer, wanted, MSG_DONTWAIT);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      finish();  // the peer closed too, or the socket failed
      return;
    }
    watch_.setEvents(EPOLLIN);
  }

  void finish() {
    watch_.cancel();
    timer_.cancel();
    ssl_.reset();
    fd_.reset();
  }

  MainLoop& loop_;
  UniqueFd fd_;
  SslPtr ssl_;
  bool notifyPending_;
  bool finSent_ = false;
  MainLoop::Handle watch_;
  MainLoop::Handle timer_;
};

}  // namespace

void closeGracefully(MainLoop& loop, UniqueFd fd, SslPtr ssl, bool tlsUp, double graceSeconds) {
  if (!fd) return;
  auto closing = std::make_shared<GracefulClose>(loop, std::move(fd), std::move(ssl), tlsUp);
  closing->begin(graceSeconds);
}

}  // namespace kiv
