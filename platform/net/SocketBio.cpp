/*
 * Lets OpenSSL read and write a socket through callbacks that share one state block hung on the
 * BIO. Creation allocates the block, the factory then fills in the descriptor, and destruction
 * frees the block. Each read passes the budget first, then the socket, then the check, and retry
 * flags tell OpenSSL whether a failed call is worth repeating.
 */
#include "platform/net/SocketBio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace kiv {
namespace {

struct SocketBioState {
  int fd = -1;
  std::size_t readBudget = kUnboundedBioReads;
  std::function<bool(std::span<const std::uint8_t>)> readCheck;
};

SocketBioState* stateOf(BIO* bio) {
  return static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int writeBio(BIO* bio, const char* data, int length) {
  // A flag left from an earlier call would make a hard error look like a retry.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(stateOf(bio)->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int readBio(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = *stateOf(bio);
  if (length <= 0) return 0;
  // This must come before recv: asking for zero bytes would return 0, which reads as end of
  // stream.
  if (state.readBudget == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // With a budget of 1000 and requests of 600, reads get at most 600, then 400, then a retry.
  const std::size_t wanted = std::min(static_cast<std::size_t>(length), state.readBudget);
  ssize_t n = ::recv(state.fd, data, wanted, 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  if (n <= 0) return static_cast<int>(n);
  // Charges what arrived, not what was asked for; the unbounded value is left untouched so it
  // keeps its meaning.
  if (state.readBudget != kUnboundedBioReads) state.readBudget -= static_cast<std::size_t>(n);
  if (state.readCheck && !state.readCheck(std::span(reinterpret_cast<const std::uint8_t*>(data),
                                                    static_cast<std::size_t>(n)))) {
    // No retry flag is set, so OpenSSL sees a hard failure; the refused bytes have already left
    // the socket.
    errno = EMSGSIZE;
    return -1;
  }
  return static_cast<int>(n);
}

long controlBio(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = stateOf(bio)->fd;
      return stateOf(bio)->fd;
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 as failure.
      return 1;
    default:
      return 0;
  }
}

int createBio(BIO* bio) {
  auto* state = new (std::nothrow) SocketBioState;
  BIO_set_data(bio, state);
  return state != nullptr ? 1 : 0;
}

int destroyBio(BIO* bio) {
  delete stateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* method() {
  // Built once on first use and shared by later BIOs; a failed build is remembered as null.
  static BIO_METHOD* made = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kiv socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, &writeBio);
    BIO_meth_set_read(m, &readBio);
    BIO_meth_set_ctrl(m, &controlBio);
    BIO_meth_set_create(m, &createBio);
    BIO_meth_set_destroy(m, &destroyBio);
    return m;
  }();
  return made;
}

}  // namespace

BIO* newNoSignalSocketBio(int fd) {
  const BIO_METHOD* m = method();
  if (m == nullptr) return nullptr;
  BIO* bio = BIO_new(m);
  if (bio == nullptr) return nullptr;
  stateOf(bio)->fd = fd;
  // OpenSSL refuses reads and writes on a BIO not marked initialised, so the descriptor goes in
  // first.
  BIO_set_init(bio, 1);
  return bio;
}

void setSocketBioReadBudget(BIO* bio, std::size_t bytes) {
  // Replaces what was left of the old budget; it does not add to it.
  stateOf(bio)->readBudget = bytes;
}

void setSocketBioReadCheck(BIO* bio, std::function<bool(std::span<const std::uint8_t>)> check) {
  stateOf(bio)->readCheck = std::move(check);
}

}  // namespace kiv
