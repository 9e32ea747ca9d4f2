/*
 * Checks the error's domain before its number, since the same integer means something else in
 * another domain; the listener test widens the general one, while the denial test stands alone.
 */
#include "transport/NetworkErrorClassifiers.h"

#include <cerrno>

namespace kiv {

bool isNetworkUnavailable(const NetError& error) {
  if (error.domain == NetError::Domain::dns) return true;
  if (error.domain != NetError::Domain::posix) return false;
  switch (error.code) {
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOTCONN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

bool isListenerNetworkUnavailable(const NetError& error) {
  // Name-resolution errors have already answered true here, so just the three extra POSIX numbers
  // remain.
  if (isNetworkUnavailable(error)) return true;
  if (error.domain != NetError::Domain::posix) return false;
  return error.code == ECONNABORTED || error.code == ECONNRESET || error.code == ETIMEDOUT;
}

bool isLocalNetworkDenied(const NetError& error) {
  return error.domain == NetError::Domain::posix && (error.code == EPERM || error.code == EACCES);
}

}  // namespace kiv
