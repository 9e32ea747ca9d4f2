#pragma once

// The protocol layer's one error: validation, framing, decoding, the pairing
// link and the channel set-up all report one of these cases. Its description
// is the sentence the user sees, for instance as the reason a connection
// closed.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv {

enum class KivProtocolError : std::uint8_t {
  invalidPairing,
  unsupportedVersion,
  nonLocalAddress,
  invalidMessage,
  oversizedMessage,
  randomGeneration,
};

// The user's sentence for the error.
std::string_view description(KivProtocolError error);

// The thrown form. what() is the user's sentence; `detail` may say more for
// diagnostics (for a decoding failure: which value was malformed) and is
// never shown to the user.
struct KivProtocolException : std::runtime_error {
  explicit KivProtocolException(KivProtocolError error, std::string detail = {});

  KivProtocolError error;
  std::string detail;
};

}  // namespace kiv
