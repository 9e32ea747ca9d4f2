/*
 * Turns each protocol error case into the fixed English sentence the user reads, and builds the
 * exception whose what() is that same sentence while the diagnostic detail stays in its own field.
 */
#include "protocol/KivProtocolError.h"

namespace kiv {

std::string_view description(KivProtocolError error) {
  switch (error) {
    case KivProtocolError::invalidPairing:
      return "This isn\u2019t a valid Pivra pairing code. Scan the code shown by your computer.";
    case KivProtocolError::unsupportedVersion:
      return "The computer and iPhone use different Pivra protocol versions. Update both apps.";
    case KivProtocolError::nonLocalAddress:
      return "Pivra connects only to private local-network or Tailscale addresses.";
    case KivProtocolError::invalidMessage:
      return "The peer sent an invalid Pivra message.";
    case KivProtocolError::oversizedMessage:
      return "The peer\u2019s message exceeds Pivra\u2019s size limit.";
    case KivProtocolError::randomGeneration:
      return "Pivra couldn\u2019t create a secure pairing key.";
  }
  // Reached only when error holds a value outside the enumerators, for instance after a cast. With
  // no default in the switch, a compiler can warn when a new case has no sentence.
  return "The peer sent an invalid Pivra message.";
}

KivProtocolException::KivProtocolException(KivProtocolError error, std::string detail)
    : std::runtime_error(std::string(description(error))),
      error(error),
      detail(std::move(detail)) {}

}  // namespace kiv
