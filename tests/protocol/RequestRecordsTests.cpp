// Requests and their answers: the exact JSON of each record, optional icon bytes, what decoding
// refuses, equality and hashing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json/JsonReader.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivProtocolError.h"
#include "protocol/KivRequestRecords.h"
#include "protocol/Uuid.h"

namespace kiv {
namespace {

// These three constants are built from one another in order of declaration, so the order must
// stay. kId carries the JSON quotes, ready to be pasted into a record. The parse result is
// dereferenced without a check, so the text must remain a valid identifier.
const std::string kIdText = "5B3A81C2-0D4E-4F6A-9B7C-8D9EAFB0C1D2";
const std::string kId = "\"" + kIdText + "\"";
const Uuid kUuid = *Uuid::parse(kIdText);

// Makes a new reader for each call, so one decoded text cannot influence the next.
template <class T>
T decode(std::string_view text) {
  json::JsonReader reader;
  return decodeJson<T>(reader, text);
}

// Reports a refusal as false, and also checks its error code, so a record refused with another
// code fails the test although the result is still false. Exceptions of other types pass through.
template <class T>
bool decodes(std::string_view text) {
  try {
    decode<T>(text);
    return true;
  } catch (const KivProtocolException& error) {
    EXPECT_EQ(error.error, KivProtocolError::invalidMessage) << text;
    return false;
  }
}

// Encodes `value`, compares with `json`, decodes `json` and compares with `value`.
template <class T>
void expectGolden(const T& value, const std::string& json, const char* what) {
  // Compares text, not parsed JSON, so key order and spacing are part of what is fixed.
  EXPECT_EQ(encodeJson(value), json) << what;
  T decoded{};
  // A failure here leaves this helper but not the calling test, so the remaining records are still
  // checked. T needs a default constructor for the variable above.
  ASSERT_NO_THROW(decoded = decode<T>(json)) << what;
  EXPECT_EQ(decoded, value) << what;
}

TEST(KivRequestJson, EveryRecordHasItsKeysAndForms) {
  // The value holds a real line break and real quotes, while the raw string holds their escaped
  // forms, so this record also covers escaping.
  expectGolden(KivTextRequest{kUuid, "Hello\n\"you\"", true},
               R"({"id":)" + kId + R"(,"text":"Hello\n\"you\"","submit":true})", "text request");
  expectGolden(
      KivTextResult{kUuid, true, "Text forwarded to the X server."},
      R"({"id":)" + kId + R"(,"forwarded":true,"message":"Text forwarded to the X server."})",
      "text result");
  expectGolden(KivKeyRequest{kUuid, KivKey::applicationWindows},
               R"({"id":)" + kId + R"(,"key":"applicationWindows"})", "key request");
  expectGolden(KivKeyResult{kUuid, false}, R"({"id":)" + kId + R"(,"forwarded":false})",
               "key result");
  expectGolden(KivInstalledApp{"org.mozilla.firefox", "Firefox"},
               R"({"bundleID":"org.mozilla.firefox","name":"Firefox"})", "installed app");
  expectGolden(
      KivAppCatalog{kUuid,
                    {{"org.gnome.Calculator", "Calculator"}, {"org.mozilla.firefox", "Firefox"}}},
      R"({"requestID":)" + kId +
          R"(,"apps":[{"bundleID":"org.gnome.Calculator","name":"Calculator"},)"
          R"({"bundleID":"org.mozilla.firefox","name":"Firefox"}]})",
      "catalog");
  expectGolden(KivAppCatalog{kUuid, {}}, R"({"requestID":)" + kId + R"(,"apps":[]})",
               "empty catalog");
  // Icon bytes use standard base64 with padding: five bytes give seven characters and one "=". The
  // zero at the end shows that the bytes are not treated as C text.
  expectGolden(KivAppIcon{"org.mozilla.firefox", Bytes{0x89, 'P', 'N', 'G', 0x00}},
               R"({"bundleID":"org.mozilla.firefox","png":"iVBORwA="})", "icon");
  // An absent icon leaves the key out instead of writing null, though decoding accepts null as
  // well.
  expectGolden(KivAppIcon{"org.mozilla.firefox", std::nullopt},
               R"({"bundleID":"org.mozilla.firefox"})", "icon absent");
}

TEST(KivRequestJson, DecodingAcceptsWhatThePhoneMaySend) {
  // Covers two liberties in one record: an identifier in lower case and an unknown key. Encoding
  // the result again gives the identifier in capitals and drops the extra key.
  const auto lower = decode<KivTextRequest>(
      R"({"id":"5b3a81c2-0d4e-4f6a-9b7c-8d9eafb0c1d2","text":"a","submit":false,"extra":1})");
  EXPECT_EQ(lower.id, kUuid);
  EXPECT_EQ(encodeJson(lower), R"({"id":)" + kId + R"(,"text":"a","submit":false})");

  const auto noIcon = decode<KivAppIcon>(R"({"bundleID":"a.b","png":null})");
  EXPECT_FALSE(noIcon.png.has_value());
  // Present but empty is not the same as absent.
  const auto emptyIcon = decode<KivAppIcon>(R"({"bundleID":"a.b","png":""})");
  ASSERT_TRUE(emptyIcon.png.has_value());
  EXPECT_TRUE(emptyIcon.png->empty());
  EXPECT_NE(noIcon, emptyIcon);
}

TEST(KivRequestJson, DecodingRefusesMalformedRecords) {
  // Each row holds a function because the record type differs by row; the decoding runs in the
  // loop below, next to the message that names the row.
  struct Row {
    const char* what;
    std::function<bool()> decodes;
  };
  // No value is converted between JSON types: the text "true" is not a flag and the number 36 is
  // not a key. One bad entry in a catalog refuses the whole catalog. The text "-_8=" has a valid
  // length and valid padding, so its alphabet alone is the reason for refusal.
  const Row rows[] = {
      {"text request without submit",
       [] { return decodes<KivTextRequest>(R"({"id":)" + kId + R"(,"text":"a"})"); }},
      {"text request with null text",
       [] {
         return decodes<KivTextRequest>(R"({"id":)" + kId + R"(,"text":null,"submit":true})");
       }},
      {"text request with a bad id",
       [] { return decodes<KivTextRequest>(R"({"id":"abc","text":"a","submit":true})"); }},
      {"text result without message",
       [] { return decodes<KivTextResult>(R"({"id":)" + kId + R"(,"forwarded":true})"); }},
      {"key request with an unknown key",
       [] { return decodes<KivKeyRequest>(R"({"id":)" + kId + R"(,"key":"Enter"})"); }},
      {"key request with a key code",
       [] { return decodes<KivKeyRequest>(R"({"id":)" + kId + R"(,"key":36})"); }},
      {"key result forwarded as text",
       [] { return decodes<KivKeyResult>(R"({"id":)" + kId + R"(,"forwarded":"true"})"); }},
      {"catalog without apps",
       [] { return decodes<KivAppCatalog>(R"({"requestID":)" + kId + "}"); }},
      {"catalog with null apps",
       [] { return decodes<KivAppCatalog>(R"({"requestID":)" + kId + R"(,"apps":null})"); }},
      {"catalog app without name",
       [] {
         return decodes<KivAppCatalog>(R"({"requestID":)" + kId +
                                       R"(,"apps":[{"bundleID":"a.b"}]})");
       }},
      {"catalog under id instead of requestID",
       [] { return decodes<KivAppCatalog>(R"({"id":)" + kId + R"(,"apps":[]})"); }},
      {"icon without bundle identifier",
       [] { return decodes<KivAppIcon>(R"({"png":"iVBORwA="})"); }},
      {"icon with invalid base64",
       [] { return decodes<KivAppIcon>(R"({"bundleID":"a.b","png":"iVBORwA"})"); }},
      {"icon with url-safe base64",
       [] { return decodes<KivAppIcon>(R"({"bundleID":"a.b","png":"-_8="})"); }},
      {"icon as an array of bytes",
       [] { return decodes<KivAppIcon>(R"({"bundleID":"a.b","png":[137,80]})"); }},
  };
  // The label is needed to tell rows apart, because a failed expectation shows just the call.
  for (const Row& row : rows) EXPECT_FALSE(row.decodes()) << row.what;
}

TEST(KivRequestRecords, InstalledAppsCompareAndHashByBothFields) {
  const KivInstalledApp firefox{"org.mozilla.firefox", "Firefox"};
  const KivInstalledApp renamed{"org.mozilla.firefox", "Firefox Nightly"};
  EXPECT_NE(firefox, renamed);
  EXPECT_EQ(firefox.bundleID, renamed.bundleID);
  // The repeated entry collapses and the renamed one stays, so three insertions leave two
  // elements. A hash that differed between equal apps would break the first half of this.
  const std::unordered_set<KivInstalledApp> apps = {firefox, renamed, firefox};
  EXPECT_EQ(apps.size(), 2u);

  // Both catalogs hold the same apps in a different order, so inequality shows that order counts.
  KivAppCatalog a{kUuid, {firefox, renamed}};
  KivAppCatalog b{kUuid, {renamed, firefox}};
  EXPECT_NE(a, b);
  EXPECT_NE((KivAppIcon{"a.b", Bytes{1, 2}}), (KivAppIcon{"a.b", Bytes{1, 3}}));
  EXPECT_EQ((KivAppIcon{"a.b", Bytes{1, 2}}), (KivAppIcon{"a.b", Bytes{1, 2}}));
}

}  // namespace
}  // namespace kiv
