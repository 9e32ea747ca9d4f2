#pragma once

// What a network error means for the caller. Each answers true only for the
// listed error numbers (and any name-resolution error where stated); every
// other error number, every TLS error is false.

#include "platform/net/NetError.h"

namespace kiv {

// The network is not there for now: EADDRNOTAVAIL, ENETDOWN, ENETUNREACH,
// ENOTCONN, EHOSTUNREACH, or any name-resolution error. A channel that waits
// with such an error before TLS is up stays open.
bool isNetworkUnavailable(const NetError& error);

// The listener failed because of the network: the errors above plus
// ECONNABORTED, ECONNRESET and ETIMEDOUT.
bool isListenerNetworkUnavailable(const NetError& error);

// Local network access is denied: EPERM, EACCES.
bool isLocalNetworkDenied(const NetError& error);

}  // namespace kiv
