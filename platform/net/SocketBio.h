#pragma once

// An OpenSSL BIO over a socket that never raises SIGPIPE: writes use
// send(MSG_NOSIGNAL), so a peer that resets the connection makes the write
// fail with EPIPE or ECONNRESET instead of killing the process. Non-blocking
// sockets report EAGAIN as a retry, as OpenSSL's socket BIO does. The BIO
// does not own the socket.
//
// Reading can be bounded and checked, so that one connection's turn of the
// loop does a bounded amount of work:
//   - a read budget: once the bytes read since the budget was set reach it,
//     reads report a retry as if the socket were empty. The socket may still
//     hold data; a level-triggered readiness watch reports it again in the
//     next round, when the owner sets a new budget.
//   - a read check: sees every byte read, before OpenSSL does; when it
//     refuses, the read fails (EMSGSIZE) and the bytes are not passed on.

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

namespace kiv {

inline constexpr std::size_t kUnboundedBioReads = std::numeric_limits<std::size_t>::max();

// A new BIO (one reference) for `fd`; null when OpenSSL cannot make one.
BIO* newNoSignalSocketBio(int fd);

// The bytes `bio` may read from now on before it reports a retry;
// kUnboundedBioReads (the default) for no bound.
void setSocketBioReadBudget(BIO* bio, std::size_t bytes);
// Sees every chunk read from now on; false refuses it. Null: none.
void setSocketBioReadCheck(BIO* bio, std::function<bool(std::span<const std::uint8_t>)> check);

}  // namespace kiv
