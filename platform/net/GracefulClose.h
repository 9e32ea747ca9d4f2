#pragma once

// Closes a TLS socket without losing what was already written: sends
// close_notify (when TLS is up), shuts the write side down so the peer gets a
// FIN after the last byte, then reads and discards until the peer closes or
// `graceSeconds` pass, and only then closes the socket. Each turn of the loop
// discards at most kGracefulCloseBytesPerTurn. Closing at once while
// unread bytes sit in the receive buffer would make the kernel send a reset,
// which can destroy data the peer has not read yet.
//
// Thread: the loop thread. The closing keeps itself alive through its own loop
// callbacks; nobody holds it.

#include <cstddef>
#include <memory>

#include "platform/loop/MainLoop.h"
#include "platform/net/TlsContext.h"
#include "platform/net/UniqueFd.h"

namespace kiv {

inline constexpr double kGracefulCloseSeconds = 2.0;
// Bytes read and discarded per turn of the loop while closing.
inline constexpr std::size_t kGracefulCloseBytesPerTurn = 262'144;

// `ssl` may be null (no TLS session yet); `tlsUp` says whether a close_notify
// can be sent. The session keeps its own reference to OpenSSL's context; the
// TlsContext (and the key it holds) is not kept alive by a closing socket. The
// descriptor may be blocking: reads never wait.
void closeGracefully(MainLoop& loop, UniqueFd fd, SslPtr ssl, bool tlsUp,
                     double graceSeconds = kGracefulCloseSeconds);

}  // namespace kiv
