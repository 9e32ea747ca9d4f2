/*
 * Follows pairing information from a secret to a link and back: the secret becomes a base64url
 * token, the token joins version, host and port in a record, and the record becomes JSON that is
 * encoded again behind the link prefix. The tests start from one valid record and spoil parts of
 * it. Refusals are compared by error code, because the order in which validation looks at the
 * fields decides which code a caller sees.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "protocol/KivPairingLink.h"
#include "protocol/KivProtocolError.h"

namespace kiv {
namespace {

// Fills the secret with 200, 201 and so on up to 231, since a token of 43 characters holds 32
// bytes. No value repeats, so a swapped or dropped byte shows in the round trip.
KivPairingSecret sampleSecret() {
  KivPairingSecret secret{};
  std::iota(secret.begin(), secret.end(), std::uint8_t{200});
  return secret;
}

KivPairingInfo validInfo() {
  return KivPairingInfo{1, "192.168.1.20", 51535, encodePairingToken(sampleSecret())};
}

// Turns the outcome of validation into a value that can be compared, where empty means accepted.
// An exception of another type is not caught here and fails the test.
std::optional<KivProtocolError> errorOf(const KivPairingInfo& info) {
  try {
    info.validate();
  } catch (const KivProtocolException& e) {
    return e.error;
  }
  return std::nullopt;
}

TEST(PairingLink, TokenIsCanonicalUnpaddedBase64URL) {
  const std::string token = encodePairingToken(sampleSecret());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(decodePairingToken(token), sampleSecret());
  // Known vector: bytes FB EF BF give "---_" in base64url ("+++/" in base64).
  const std::uint8_t bytes[] = {0xFB, 0xEF, 0xBF};
  EXPECT_EQ(encodeBase64URL(bytes), "---_");
  EXPECT_EQ(decodeBase64URL("---_"), std::vector<std::uint8_t>(bytes, bytes + 3));
}

// Two characters carry 12 bits, so "QQ" is 8 bits for 0x41 and 4 spare zero bits, and "QR" sets
// the lowest spare bit. Accepting both would give one byte two spellings.
TEST(PairingLink, DecodeBase64URLRefusesEveryNonCanonicalText) {
  const char* refused[] = {
      "",       // empty
      "A",      // one character over a multiple of 4
      "AAAAA",  // likewise
      "QQ==",   // padding
      "a+b/",   // standard alphabet
      "QR",     // spare bits not zero ("QQ" is canonical for 0x41)
      "QUF",    // spare bits not zero ("QUE" is canonical)
      "QQ\n",   // line break
  };
  for (const char* text : refused) {
    EXPECT_FALSE(decodeBase64URL(text).has_value()) << text;
  }
  EXPECT_EQ(decodeBase64URL("QQ"), std::vector<std::uint8_t>{0x41});
  EXPECT_EQ(decodeBase64URL("QUE"), (std::vector<std::uint8_t>{0x41, 0x41}));
}

TEST(PairingLink, TokensThatFail) {
  std::string token = encodePairingToken(sampleSecret());
  // The last secret byte is 231 (0xE7); its low bits 0111 followed by 00 make 28, the letter c,
  // which becomes d here. The length and alphabet stay valid, so just the spare bits can cause the
  // refusal.
  std::string spareBits = token;
  // The last character carries 4 bits of the secret and 2 zero bits; set one of those.
  spareBits.back() = spareBits.back() == 'A' ? 'B' : static_cast<char>(spareBits.back() + 1);
  const std::string refused[] = {
      token.substr(0, 42),   token + "A",           token.substr(0, 42) + "=",
      "+" + token.substr(1), "/" + token.substr(1), spareBits,
  };
  for (const auto& t : refused) {
    EXPECT_THROW(decodePairingToken(t), KivProtocolException) << t;
    // The same text must also be refused when it sits in a record that is valid otherwise.
    KivPairingInfo info = validInfo();
    info.token = t;
    EXPECT_EQ(errorOf(info), KivProtocolError::invalidPairing) << t;
  }
}

TEST(PairingLink, ValidationOrder) {
  struct Case {
    const char* why;
    KivPairingInfo info;
    std::optional<KivProtocolError> error;
  };
  const std::string token = validInfo().token;
  const Case cases[] = {
      {"valid", validInfo(), std::nullopt},
      {"version judged first", {2, "8.8.8.8", 0, "x"}, KivProtocolError::unsupportedVersion},
      {"port before host policy", {1, "8.8.8.8", 0, token}, KivProtocolError::invalidPairing},
      {"256-byte host before host policy",
       {1, std::string(256, 'a'), 51535, token},
       KivProtocolError::invalidPairing},
      {"255-byte local name passes", {1, std::string(249, 'a') + ".local", 1, token}, std::nullopt},
      {"public host", {1, "8.8.8.8", 51535, token}, KivProtocolError::nonLocalAddress},
      {"empty host", {1, "", 51535, token}, KivProtocolError::nonLocalAddress},
      {"Tailscale IPv6", {1, "fd7a:115c:a1e0::5", 51535, token}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.info), c.error) << c.why;
  }
}

TEST(PairingLink, LinkRoundTrips) {
  const KivPairingInfo info = validInfo();
  const std::string link = info.pairingURL();
  // Stops the test on a wrong prefix, because the substr below would otherwise cut at a
  // meaningless place or throw.
  ASSERT_TRUE(link.starts_with(kPairingLinkPrefix));
  const std::string payload = link.substr(kPairingLinkPrefix.size());
  auto json = decodeBase64URL(payload);
  ASSERT_TRUE(json.has_value());
  const std::string text(json->begin(), json->end());
  EXPECT_EQ(decodePairingInfoJSON(text), info);
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact

  // Building a link validates first, so a record with a public host cannot leave as a link.
  KivPairingInfo bad = info;
  bad.host = "8.8.8.8";
  EXPECT_THROW(bad.pairingURL(), KivProtocolException);
}

TEST(PairingLink, DecodingTheRecord) {
  const std::string token = validInfo().token;
  const std::string good =
      R"({"token":")" + token + R"(","extra":[1],"port":51535,"host":"studio.local","version":1})";
  EXPECT_EQ(decodePairingInfoJSON(good), (KivPairingInfo{1, "studio.local", 51535, token}));

  auto errorOfJSON = [](const std::string& text) -> std::optional<KivProtocolError> {
    try {
      decodePairingInfoJSON(text);
    } catch (const KivProtocolException& e) {
      return e.error;
    }
    return std::nullopt;
  };
  EXPECT_EQ(errorOfJSON(R"({"version":1,"host":"a.local","port":1})"),
            KivProtocolError::invalidPairing);
  // 65536 is one above the highest port and must be refused, not wrapped to 0.
  EXPECT_EQ(errorOfJSON(R"({"version":1,"host":"a.local","port":65536,"token":")" + token + "\"}"),
            KivProtocolError::invalidPairing);
  EXPECT_EQ(errorOfJSON(R"({"version":3,"host":"a.local","port":1,"token":")" + token + "\"}"),
            KivProtocolError::unsupportedVersion);
  EXPECT_EQ(errorOfJSON("not json"), KivProtocolError::invalidPairing);
}

}  // namespace
}  // namespace kiv
