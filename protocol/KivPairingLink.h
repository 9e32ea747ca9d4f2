#pragma once

// The pairing link shown as a QR code: "zuvazuzed://pair?payload=" followed by the unpadded
// base64url of the JSON of a KivPairingInfo. The record names the protocol version, the host
// and port the phone dials and the 32-byte pairing secret as a 43-character token.
// Pure values, any thread. The secret is drawn at run time by the pairing secret store; the
// link holds it, so callers must never log the link or the token.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Unpadded base64url (the URL-safe alphabet of RFC 4648, no '=').
std::string encodeBase64URL(std::span<const std::uint8_t> bytes);

// Strict reading: the bytes, or nothing for the empty text, a character outside
// [A-Za-z0-9_-], a length that leaves one character over a multiple of 4, or a text that is
// not the canonical encoding of its bytes (stray bits in the last character).
std::optional<std::vector<std::uint8_t>> decodeBase64URL(std::string_view text);

using KivPairingSecret = std::array<std::uint8_t, 32>;

// The 32 bytes of a token; throws KivProtocolException(invalidPairing) otherwise.
KivPairingSecret decodePairingToken(std::string_view token);

// The token of a secret: always 43 characters.
std::string encodePairingToken(std::span<const std::uint8_t, 32> secret);

inline constexpr std::string_view kPairingLinkPrefix = "zuvazuzed://pair?payload=";

struct KivPairingInfo {
  std::int64_t version = 1;
  std::string host;
  std::uint16_t port = 0;
  std::string token;

  // Throws KivProtocolException: unsupportedVersion for a version other than 1;
  // invalidPairing for port 0, a host of 256 bytes or more or a token that is not the
  // canonical text of 32 bytes; nonLocalAddress for a host outside the peer-address rule.
  void validate() const;

  // Validates, then returns the link text.
  std::string pairingURL() const;

  bool operator==(const KivPairingInfo&) const = default;
};

// The record's compact JSON object {"version","host","port","token"} (no validation).
std::string encodePairingInfoJSON(const KivPairingInfo& info);

// Reads the four members (others are passed over) and validates the record. A malformed
// document throws KivProtocolException(invalidPairing); a record that reads but breaks a
// rule throws that rule's error.
KivPairingInfo decodePairingInfoJSON(std::string_view json);

}  // namespace kiv
