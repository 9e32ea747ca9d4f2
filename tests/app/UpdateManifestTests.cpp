/*
 * Checks which update manifests are accepted and which of two exceptions refuses the others, then
 * tests the smaller parsers for versions, URLs and os-release text. A manifest test starts from a
 * Fields whose defaults form a valid manifest, may change some values, joins them into JSON with
 * manifestText and passes the text to decode, which turns the result or the exception into an
 * Outcome. The remaining tests call the parsers directly with fixed text.
 */
#include "app/update/CompanionUpdateManifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/update/UrlParts.h"
#include "protocol/KivProtocolError.h"

namespace kiv {
namespace {

const UpdateEndpoint kEndpoint{"https://updates.example.test/updates/companion.json",
                               {"updates.example.test", "old.example.test"}};

// Holds JSON source text, not plain values: the quotes are part of a string's value, so a case can
// put null or the wrong type where the decoder expects something else. The defaults must stay a
// valid manifest, with version and build agreeing with the file name in downloadURL, or cases
// would be refused for a reason other than the one they name.
struct Fields {
  std::string schemaVersion = "1";
  std::string bundleIdentifier = "\"dev.tarnwick.kiv.companion\"";
  std::string version = "\"1.2\"";
  std::string build = "40";
  std::string minimumSystemVersion = "\"26.1\"";
  std::string downloadURL = "\"https://updates.example.test/downloads/Kiv-Companion-1.2-40.zip\"";
  std::string releaseNotes = "\"Fixes.\"";
  std::optional<std::string> sha256;
  std::optional<std::string> sizeBytes;
  // Must start with a comma when not empty, since it directly follows the last member. A repeated
  // key can be added this way.
  std::string extra;  // raw members appended as written
};

std::string manifestText(const Fields& f) {
  std::string text = "{\"schemaVersion\":" + f.schemaVersion +
                     ",\"bundleIdentifier\":" + f.bundleIdentifier + ",\"version\":" + f.version +
                     ",\"build\":" + f.build +
                     ",\"minimumSystemVersion\":" + f.minimumSystemVersion +
                     ",\"downloadURL\":" + f.downloadURL + ",\"releaseNotes\":" + f.releaseNotes;
  if (f.sha256) text += ",\"sha256\":" + *f.sha256;
  if (f.sizeBytes) text += ",\"sizeBytes\":" + *f.sizeBytes;
  return text + f.extra + "}";
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}
std::string url(const std::string& rest) {
  return quoted("https://" + rest);
}

// invalid stands for a ManifestException and decodingError for a KivProtocolException. In the
// cases below, wrong JSON types, a repeated key and a malformed URL give decodingError, while
// well-formed values that break a manifest rule give invalid.
enum class Outcome { accepted, invalid, decodingError };

Outcome decode(const std::string& text) {
  try {
    CompanionUpdateManifest::decoded(text, kEndpoint);
    return Outcome::accepted;
  } catch (const ManifestException&) {
    return Outcome::invalid;
  } catch (const KivProtocolException&) {
    return Outcome::decodingError;
  }
}

struct MutationCase {
  const char* what;
  std::function<void(Fields&)> mutate;
  Outcome expected;
};

TEST(UpdateManifest, MutationsOfAValidManifest) {
  // Sixty-four hexadecimal digits in mixed case. Dropping the first leaves 63, and putting another
  // character in its place restores 64, so those cases fail on the character and not on the
  // length.
  const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');
  const std::vector<MutationCase> cases = {
      {"the fixture itself", [](Fields&) {}, Outcome::accepted},
      {"extra keys are ignored", [](Fields& f) { f.extra = ",\"channel\":\"beta\",\"x\":[1]"; },
       Outcome::accepted},
      {"sha256 null means absent", [](Fields& f) { f.sha256 = "null"; }, Outcome::accepted},
      {"release notes missing",
       [](Fields& f) {
         f.extra = "";
         // The key stays in the text with null as its value. That is refused here, whereas a null
         // sha256 counts as absent.
         f.releaseNotes = "null";
       },
       Outcome::decodingError},
      {"build as text", [](Fields& f) { f.build = "\"40\""; }, Outcome::decodingError},
      {"a duplicate key", [](Fields& f) { f.extra = ",\"build\":40"; }, Outcome::decodingError},
      {"a download address that is not a URL",
       [](Fields& f) { f.downloadURL = quoted("https://updates.example.test/a b"); },
       Outcome::decodingError},
      {"schema version 2", [](Fields& f) { f.schemaVersion = "2"; }, Outcome::invalid},
      {"another bundle", [](Fields& f) { f.bundleIdentifier = quoted("dev.tarnwick.kiv"); },
       Outcome::invalid},
      {"build 0",
       [](Fields& f) {
         // The file name is changed along with the build, so the range is the one thing at fault.
         // 0 and 1,000,001 are refused, while 1 and 1,000,000 are accepted.
         f.build = "0";
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-0.zip");
       },
       Outcome::invalid},
      {"build 1",
       [](Fields& f) {
         f.build = "1";
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-1.zip");
       },
       Outcome::accepted},
      {"build 1,000,000",
       [](Fields& f) {
         f.build = "1000000";
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-1000000.tar.gz");
       },
       Outcome::accepted},
      {"build 1,000,001",
       [](Fields& f) {
         f.build = "1000001";
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-1000001.zip");
       },
       Outcome::invalid},
      {"sizeBytes 0", [](Fields& f) { f.sizeBytes = "0"; }, Outcome::invalid},
      {"sizeBytes 10^9", [](Fields& f) { f.sizeBytes = "1000000000"; }, Outcome::accepted},
      {"version with four pieces", [](Fields& f) { f.version = quoted("1.2.3.4"); },
       Outcome::invalid},
      {"minimum system version unparseable",
       [](Fields& f) { f.minimumSystemVersion = quoted("26.x"); }, Outcome::invalid},
      {"notes of 6,000 bytes", [](Fields& f) { f.releaseNotes = quoted(std::string(6000, 'n')); },
       Outcome::accepted},
      {"notes of 6,001 bytes", [](Fields& f) { f.releaseNotes = quoted(std::string(6001, 'n')); },
       Outcome::invalid},
      {"notes with tab and line feed", [](Fields& f) { f.releaseNotes = quoted("a\\tb\\nc"); },
       Outcome::accepted},
      {"notes with a carriage return", [](Fields& f) { f.releaseNotes = quoted("a\\r\\nb"); },
       Outcome::invalid},
      {"notes with U+200B", [](Fields& f) { f.releaseNotes = quoted("a\\u200Bb"); },
       Outcome::invalid},
      {"port 443 written out",
       [](Fields& f) {
         f.downloadURL = url("updates.example.test:443/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::accepted},
      {"port 8443",
       [](Fields& f) {
         f.downloadURL = url("updates.example.test:8443/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::invalid},
      {"an empty query",
       [](Fields& f) {
         // A bare question mark already counts as a query, even with nothing behind it; the bare #
         // in the next case is refused in the same way.
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-40.zip?");
       },
       Outcome::invalid},
      {"an empty fragment",
       [](Fields& f) {
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-40.zip#");
       },
       Outcome::invalid},
      {"a user",
       [](Fields& f) {
         f.downloadURL = url("me@updates.example.test/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::invalid},
      {"plain http",
       [](Fields& f) {
         f.downloadURL = quoted("http://updates.example.test/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::invalid},
      {"1.2.0 for 1.2",
       [](Fields& f) {
         // versionComponents reads both 1.2 and 1.2.0 as {1, 2, 0}, yet the file name has to
         // repeat the manifest's version as it is spelt.
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2.0-40.zip");
       },
       Outcome::invalid},
      {"upper-case extension",
       [](Fields& f) {
         f.downloadURL = url("updates.example.test/downloads/Kiv-Companion-1.2-40.ZIP");
       },
       Outcome::invalid},
      {"host differing in case",
       [](Fields& f) {
         f.downloadURL = url("Updates.example.test/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::invalid},
      {"the earlier download host",
       [](Fields& f) {
         f.downloadURL = url("old.example.test/downloads/Kiv-Companion-1.2-40.deb");
       },
       Outcome::accepted},
      {"a host not listed",
       [](Fields& f) {
         f.downloadURL = url("evil.example.test/downloads/Kiv-Companion-1.2-40.zip");
       },
       Outcome::invalid},
      {"sha256 of 63 characters", [&](Fields& f) { f.sha256 = quoted(hex64.substr(1)); },
       Outcome::invalid},
      {"sha256 with g", [&](Fields& f) { f.sha256 = quoted("g" + hex64.substr(1)); },
       Outcome::invalid},
      {"sha256 with a non-ASCII digit",
       [&](Fields& f) { f.sha256 = quoted("\\u0661" + hex64.substr(1)); }, Outcome::invalid},
      {"sha256 in mixed case", [&](Fields& f) { f.sha256 = quoted(hex64); }, Outcome::accepted},
  };
  for (const auto& c : cases) {
    // Made afresh for each case, so no change carries over to the next.
    Fields fields;
    c.mutate(fields);
    EXPECT_EQ(decode(manifestText(fields)), c.expected) << c.what;
  }
}

// A Linux download: a tarball, a zip archive, a Debian package or an AppImage,
// spelt exactly; nothing else after the version and build.
TEST(UpdateManifest, DownloadsAreLinuxPackages) {
  struct Case {
    const char* ending;
    Outcome expected;
  };
  // Each ending directly follows Kiv-Companion-1.2-40, and the whole remainder has to match. So
  // .deb.zip is refused although it ends in .zip, and %2Edeb is refused although it decodes to
  // .deb.
  const Case cases[] = {
      {".tar.gz", Outcome::accepted},
      {".tar.xz", Outcome::accepted},
      {".zip", Outcome::accepted},
      {".deb", Outcome::accepted},
      {".AppImage", Outcome::accepted},
      {".dmg", Outcome::invalid},
      {".pkg", Outcome::invalid},
      {".appimage", Outcome::invalid},
      {".DEB", Outcome::invalid},
      {".TAR.GZ", Outcome::invalid},
      {".tar", Outcome::invalid},
      {".tgz", Outcome::invalid},
      {".tar.gz.dmg", Outcome::invalid},
      {".deb.zip", Outcome::invalid},
      {"", Outcome::invalid},
      {"/.deb", Outcome::invalid},
      {"%2Edeb", Outcome::invalid},
  };
  for (const auto& c : cases) {
    Fields fields;
    fields.downloadURL =
        url(std::string("updates.example.test/downloads/Kiv-Companion-1.2-40") + c.ending);
    EXPECT_EQ(decode(manifestText(fields)), c.expected) << '"' << c.ending << '"';
  }
}

// The limit is 65,536 bytes. An empty text and one that is too long both give invalid, where text
// that reaches the parser and has the wrong shape gives decodingError.
TEST(UpdateManifest, SizesAreJudgedBeforeParsing) {
  Fields fields;
  std::string text = manifestText(fields);
  // Pad with white space inside the object to exact sizes.
  auto padded = [&](std::size_t size) {
    std::string t = text;
    // Position 1 is just behind the opening brace, where JSON allows white space. The size asked
    // for must not be below the text's length, as the unsigned subtraction would wrap round to a
    // huge count.
    t.insert(1, size - t.size(), ' ');
    return t;
  };
  EXPECT_EQ(decode(padded(65'536)), Outcome::accepted);
  EXPECT_EQ(decode(padded(65'537)), Outcome::invalid);
  EXPECT_EQ(decode(""), Outcome::invalid);
  EXPECT_EQ(decode(std::string(70'000, '{')), Outcome::invalid);  // never parsed
  EXPECT_EQ(decode("[1]"), Outcome::decodingError);
}

TEST(UpdateManifest, DecodedFieldsAndEquality) {
  Fields fields;
  fields.sha256 = "null";
  fields.sizeBytes = "123";
  auto manifest = CompanionUpdateManifest::decoded(manifestText(fields), kEndpoint);
  EXPECT_EQ(manifest.version, "1.2");
  EXPECT_EQ(manifest.build, 40);
  EXPECT_FALSE(manifest.sha256);
  EXPECT_EQ(manifest.sizeBytes, 123);
  auto other = manifest;
  EXPECT_EQ(other, manifest);
  other.releaseNotes += ".";
  EXPECT_NE(other, manifest);
}

TEST(UpdateManifest, VersionComponents) {
  using V = std::optional<std::array<int, 3>>;
  // One to three parts made of digits are read and missing ones become 0, so 26.1 gives {26, 1,
  // 0}. A part may be 9999 but not 10000. An empty expected value means the text is refused as a
  // whole, not read up to the fault.
  const std::vector<std::pair<std::string, V>> cases = {
      {"26", V({26, 0, 0})},
      {"26.1", V({26, 1, 0})},
      {"1.2.3", V({1, 2, 3})},
      {"0007", V({7, 0, 0})},
      {"9999.0.1", V({9999, 0, 1})},
      {"1.2.3.4", {}},
      {"", {}},
      {".1", {}},
      {"1.", {}},
      {"1..2", {}},
      {"1a", {}},
      {"10000", {}},
      {"+1", {}},
      {"-1", {}},
      {" 1", {}},
      {"1.2 ", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(versionComponents(text), expected) << text;
}

TEST(UpdateManifest, VersionOrder) {
  EXPECT_TRUE(versionLessThan({26, 0, 5}, {26, 1, 0}));
  EXPECT_FALSE(versionLessThan({26, 1, 0}, {26, 1, 0}));
  EXPECT_FALSE(versionLessThan({26, 2, 0}, {26, 1, 0}));
  // A list that runs out first sorts lower, so {26, 1} comes before {26, 1, 0} although both name
  // the same version. To compare as equal, lists have to be padded to three parts first, as
  // versionComponents does.
  EXPECT_TRUE(versionLessThan({26, 1}, {26, 1, 0}));
  EXPECT_FALSE(versionLessThan({26, 1, 0}, {26, 1}));
  EXPECT_FALSE(versionLessThan({}, {}));
}

TEST(UrlParts, SplitsWithoutNormalising) {
  // Parts come back as written: upper case, the leading zero of the port and the escape %2F are
  // all kept. A caller that compares schemes, hosts or ports has to allow for that itself.
  auto parts = splitUrl("HTTPS://u:p@Host.test:0443/a%2Fb?#");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "HTTPS");
  EXPECT_EQ(parts->user, "u");
  EXPECT_EQ(parts->password, "p");
  EXPECT_EQ(parts->host, "Host.test");
  EXPECT_EQ(parts->port, "0443");
  EXPECT_EQ(parts->path, "/a%2Fb");
  EXPECT_EQ(parts->query, "");
  EXPECT_EQ(parts->fragment, "");

  // The colons inside the brackets belong to the IPv6 address; the port starts after the closing
  // bracket, and the brackets stay in the host.
  auto literal = splitUrl("https://[::1]:8443/x");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host, "[::1]");
  EXPECT_EQ(literal->port, "8443");

  for (const char* bad : {"https://h/a b", "https://h/\x01", "https://h/\xC3\xA9", "https://h/%4",
                          "https://h/%zz", "https://h:8x/", "https://[::1/"}) {
    EXPECT_FALSE(splitUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv

#include "app/update/SystemVersion.h"

namespace kiv {
namespace {

TEST(SystemVersion, FromOsRelease) {
  using V = std::optional<std::vector<int>>;
  // The value may be bare or in either kind of quotes. It is filled up to three numbers, so 22.04
  // becomes {22, 4, 0}.
  EXPECT_EQ(systemVersionFromOsRelease("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), V({12, 0, 0}));
  EXPECT_EQ(systemVersionFromOsRelease("VERSION_ID=22.04\nID=ubuntu"), V({22, 4, 0}));
  EXPECT_EQ(systemVersionFromOsRelease("VERSION_ID='26.1.2'"), V({26, 1, 2}));
  EXPECT_EQ(systemVersionFromOsRelease("ID=arch\nBUILD_ID=rolling\n"), V());
  EXPECT_EQ(systemVersionFromOsRelease("VERSION_ID=\"trixie\"\n"), V());
  EXPECT_EQ(systemVersionFromOsRelease(""), V());
  // A VERSION_ID inside another key's name is not the version.
  EXPECT_EQ(systemVersionFromOsRelease("DEBIAN_VERSION_ID=13\n"), V());
}

TEST(SystemVersion, NameFromOsRelease) {
  // PRETTY_NAME comes first in the second case and must not be taken for NAME. Where the escape
  // character is dropped, just that one byte goes, so the rest of the sequence, [31m, stays as
  // plain text.
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux"},
      {"PRETTY_NAME=\"Ubuntu 24.04\"\nNAME=Ubuntu\n", "Ubuntu"},
      {"NAME='Arch Linux'", "Arch Linux"},
      {"ID=custom\n", "Linux"},               // os-release's own default
      {"NAME=\"\"\n", "Linux"},               // empty
      {"NAME=\"Evil\x1b[31m\"", "Evil[31m"},  // control characters are dropped
      {"", "Linux"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(systemNameFromOsRelease(text), name) << text;
  EXPECT_FALSE(runningSystemName().empty());
}

}  // namespace
}  // namespace kiv
