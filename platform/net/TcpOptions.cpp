/*
 * Applies the configured options to a socket one after another, stopping at the first that the
 * kernel refuses. Options set before the failure stay in force, as nothing is rolled back.
 */
#include "platform/net/TcpOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kiv {
namespace {

std::optional<NetError> setInt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return NetError::posix(errno);
  return std::nullopt;
}

}  // namespace

std::optional<NetError> applyTcpOptions(int fd, const TcpOptions& options) {
  // The condition holds when an error is present, so success falls through to the next option.
  if (auto error = setInt(fd, IPPROTO_TCP, TCP_NODELAY, options.noDelay ? 1 : 0)) return error;
  if (auto error = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, options.keepAlive ? 1 : 0)) return error;
  // With the defaults, a silent idle peer is given up after about 10 + 3 * 5 = 25 seconds.
  if (options.keepAlive) {
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, options.keepAliveIdleSeconds))
      return error;
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, options.keepAliveIntervalSeconds))
      return error;
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveProbeCount))
      return error;
  }
  if (options.notSentLowWater) {
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, *options.notSentLowWater))
      return error;
  }
  return std::nullopt;
}

}  // namespace kiv
