#pragma once

// An OpenSSL BIO over a socket that never raises SIGPIPE: writes use
// send(MSG_NOSIGNAL), so a peer that resets the connection makes the write
// fail with EPIPE or ECONNRESET instead of killing the process. Non-blocking
// sockets report EAGAIN as a retry, as OpenSSL's socket BIO does. The BIO
// does not own the socket.

#include <openssl/bio.h>

namespace kiv {

// A new BIO (one reference) for `fd`; null when OpenSSL cannot make one.
BIO* newNoSignalSocketBio(int fd);

}  // namespace kiv
