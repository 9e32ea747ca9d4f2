#pragma once

// An error of the network layer: a POSIX error number (errno names as on
// Linux), a TLS failure or a name-resolution failure, with the text the
// system gives for it.

#include <stdexcept>
#include <string>

namespace kiv {

struct NetError {
  enum class Domain { posix, tls, dns };

  Domain domain = Domain::posix;
  // errno for `posix`; the OpenSSL error code (ERR_get_error) or 0 for `tls`;
  // the getaddrinfo code for `dns`.
  int code = 0;
  // The system's own description, e.g. "Connection reset by peer".
  std::string description;

  static NetError posix(int errnum);
  // From the calling thread's OpenSSL error queue (which it empties); `fallback`
  // describes the failure when the queue holds nothing.
  static NetError tlsFromQueue(const std::string& fallback);

  friend bool operator==(const NetError&, const NetError&) = default;
};

// A NetError thrown; what() is its description.
class NetException : public std::runtime_error {
 public:
  explicit NetException(NetError error)
      : std::runtime_error(error.description), error(std::move(error)) {}
  NetError error;
};

}  // namespace kiv
