/*
 * Turns a pairing record into link text and reads records back from JSON. pairingURL validates
 * first, then builds the JSON, encodes it as base64url and puts the prefix in front.
 * decodePairingInfoJSON goes from JSON to a KivPairingInfo and ends in the same validate, so both
 * paths apply the same rules; it expects plain JSON, with the prefix already stripped and the
 * payload decoded. No state is shared between calls.
 */
#include "protocol/KivPairingLink.h"

#include <algorithm>
#include <limits>

#include "platform/json/Base64.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"
#include "protocol/KivPeerAddress.h"
#include "protocol/KivProtocolError.h"

namespace kiv {
namespace {

// 32 bytes are 256 bits; at 6 bits a character that needs 43 characters, with 2 bits spare in the
// last.
constexpr std::size_t kTokenLength = 43;
constexpr std::size_t kMaxHostBytes = 255;

bool isBase64URLCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

[[noreturn]] void fail(KivProtocolError error, std::string detail = {}) {
  throw KivProtocolException(error, std::move(detail));
}

}  // namespace

std::string encodeBase64URL(std::span<const std::uint8_t> bytes) {
  std::string out(json::base64EncodedLength(bytes.size()), '\0');
  json::base64EncodeTo(bytes, out.data());
  // Padding only fills the last group of 4: 32 bytes give 44 characters with one '=', and 43
  // remain.
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64URL(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isBase64URLCharacter)) {
    return std::nullopt;
  }
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  while (standard.size() % 4 != 0) {
    standard.push_back('=');
  }
  auto bytes = json::base64Decode(standard);
  // Encoding again catches what a lenient decoder would let through: "AB" carries one byte, 0,
  // plus stray bits, and that byte encodes as "AA", so the text is refused. One text per byte
  // string remains.
  if (!bytes || encodeBase64URL(*bytes) != text) {
    return std::nullopt;
  }
  return bytes;
}

KivPairingSecret decodePairingToken(std::string_view token) {
  auto bytes = decodeBase64URL(token);
  if (!bytes || bytes->size() != KivPairingSecret{}.size()) {
    fail(KivProtocolError::invalidPairing, "token is not 32 bytes of canonical base64url");
  }
  KivPairingSecret secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  return secret;
}

std::string encodePairingToken(std::span<const std::uint8_t, 32> secret) {
  return encodeBase64URL(secret);
}

void KivPairingInfo::validate() const {
  // The version is judged first, so a record of another version is reported as that even when its
  // other members break rules too.
  if (version != 1) {
    fail(KivProtocolError::unsupportedVersion);
  }
  if (port == 0) {
    fail(KivProtocolError::invalidPairing, "port 0");
  }
  if (host.size() > kMaxHostBytes) {
    fail(KivProtocolError::invalidPairing, "host too long");
  }
  if (token.size() != kTokenLength) {
    fail(KivProtocolError::invalidPairing, "token length");
  }
  // Called for its checks alone; the secret it returns is dropped.
  decodePairingToken(token);
  if (!isAllowedPeerHost(host)) {
    fail(KivProtocolError::nonLocalAddress);
  }
}

std::string KivPairingInfo::pairingURL() const {
  validate();
  const std::string payload = encodePairingInfoJSON(*this);
  std::string link(kPairingLinkPrefix);
  link += encodeBase64URL(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return link;
}

std::string encodePairingInfoJSON(const KivPairingInfo& info) {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginObject();
  writer.key("version");
  writer.int64(info.version);
  writer.key("host");
  writer.string(info.host);
  writer.key("port");
  writer.uint64(info.port);
  writer.key("token");
  writer.string(info.token);
  writer.endObject();
  return out;
}

KivPairingInfo decodePairingInfoJSON(std::string_view text) {
  json::JsonReader reader(8, 64 * 1024);
  json::JsonValue root;
  try {
    root = reader.parse(text);
  } catch (const json::JsonParseError& error) {
    fail(KivProtocolError::invalidPairing, error.what());
  }
  auto object = root.object();
  if (!object || object->hasDuplicateKeys()) {
    fail(KivProtocolError::invalidPairing, "not a pairing object");
  }
  auto member = [&](std::string_view key) {
    auto value = object->find(key);
    // A member set to null is reported as missing, like one that is absent.
    if (!value || value->isNull()) {
      fail(KivProtocolError::invalidPairing, "missing " + std::string(key));
    }
    return *value;
  };
  KivPairingInfo info;
  auto version = member("version").int64();
  auto host = member("host").string();
  auto port = member("port").uint64();
  auto token = member("token").string();
  // The port is compared before it is narrowed: 65,537 would otherwise become 1 in 16 bits and
  // pass.
  if (!version || !host || !port || *port > std::numeric_limits<std::uint16_t>::max() || !token) {
    fail(KivProtocolError::invalidPairing, "malformed member");
  }
  info.version = *version;
  info.host = std::string(*host);
  info.port = static_cast<std::uint16_t>(*port);
  info.token = std::string(*token);
  info.validate();
  return info;
}

}  // namespace kiv
