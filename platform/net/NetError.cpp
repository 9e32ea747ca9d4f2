#include "platform/net/NetError.h"

#include <openssl/err.h>

#include <cstring>

namespace kiv {

NetError NetError::posix(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return NetError{Domain::posix, errnum, text};
}

NetError NetError::tlsFromQueue(const std::string& fallback) {
  unsigned long first = ERR_get_error();
  if (first == 0) return NetError{Domain::tls, 0, fallback};
  char buffer[256];
  ERR_error_string_n(first, buffer, sizeof buffer);
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(first);
  return NetError{Domain::tls, static_cast<int>(ERR_GET_REASON(first)),
                  reason != nullptr ? std::string(reason) : std::string(buffer)};
}

}  // namespace kiv
