#include "platform/net/SocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace kiv {
namespace {

int fdOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int writeBio(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int readBio(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fdOf(bio), data, static_cast<std::size_t>(length), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long controlBio(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = fdOf(bio);
      return fdOf(bio);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int createBio(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(std::intptr_t{-1}));
  return 1;
}

const BIO_METHOD* method() {
  static BIO_METHOD* made = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kiv socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, &writeBio);
    BIO_meth_set_read(m, &readBio);
    BIO_meth_set_ctrl(m, &controlBio);
    BIO_meth_set_create(m, &createBio);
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
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace kiv
