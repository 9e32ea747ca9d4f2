/*
 * Turns a fetched body into a manifest the update checker can act on, or throws. The body is
 * bounded in size, parsed through one table of JSON keys, tested for a download address that
 * splits as a URL, and then held against the validation rules, which need the endpoint for its
 * list of download hosts. The version parser serves both as a syntax test here and as the source
 * of comparable numbers elsewhere.
 */
#include "app/update/CompanionUpdateManifest.h"

#include "app/update/UrlParts.h"
#include "platform/json/JsonReader.h"
#include "protocol/KivJsonCoding.h"
#include "protocol/KivProtocolError.h"
#include "protocol/TextRules.h"

#include <algorithm>
#include <cctype>

#ifndef PIVRA_UPDATE_HOST
#define PIVRA_UPDATE_HOST ""
#endif
#ifndef PIVRA_EARLIER_DOWNLOAD_HOST
#define PIVRA_EARLIER_DOWNLOAD_HOST ""
#endif

namespace kiv {
namespace {

// Pairs each JSON key with its member. A new member is read only once it has an entry here, and it
// needs its own rule in `validate`.
constexpr auto kManifestFields = [](auto& io, auto& m) {
  io("schemaVersion", m.schemaVersion);
  io("bundleIdentifier", m.bundleIdentifier);
  io("version", m.version);
  io("build", m.build);
  io("minimumSystemVersion", m.minimumSystemVersion);
  io("downloadURL", m.downloadURL);
  io("releaseNotes", m.releaseNotes);
  io("sha256", m.sha256);
  io("sizeBytes", m.sizeBytes);
};

[[noreturn]] void invalid() {
  throw ManifestException(ManifestError::invalid);
}

// Accepts hex digits in either case. The cast matters because std::isxdigit is undefined for
// negative char values.
bool isSha256Text(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool isLinuxDownloadExtension(std::string_view extension) {
  return std::find(kLinuxDownloadExtensions.begin(), kLinuxDownloadExtensions.end(), extension) !=
         kLinuxDownloadExtensions.end();
}

// The name's last label is "invalid", in any letter case; one trailing dot
// (the root) is allowed, as in DNS.
bool isUnderInvalidDomain(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kInvalid = "invalid";
  if (host.size() < kInvalid.size()) return false;
  const std::string_view last = host.substr(host.size() - kInvalid.size());
  // The suffix must be a whole label: "host.invalid" and plain "invalid" match, while "notinvalid"
  // does not, because a "t" precedes the suffix.
  if (host.size() > kInvalid.size() && host[host.size() - kInvalid.size() - 1] != '.') return false;
  return std::equal(last.begin(), last.end(), kInvalid.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

bool UpdateEndpoint::configured() const {
  const std::string& host = updateHost();
  return !manifestURL.empty() && !host.empty() && !isUnderInvalidDomain(host);
}

const UpdateEndpoint& UpdateEndpoint::standard() {
  // Built once, on the first call, so the returned reference stays good until the program exits.
  static const UpdateEndpoint endpoint{
      std::string_view(PIVRA_UPDATE_HOST).empty()
          ? std::string()
          : std::string("https://") + PIVRA_UPDATE_HOST + "/updates/companion.json",
      {PIVRA_UPDATE_HOST, PIVRA_EARLIER_DOWNLOAD_HOST}};
  return endpoint;
}

CompanionUpdateManifest CompanionUpdateManifest::decoded(std::string_view bytes,
                                                         const UpdateEndpoint& endpoint) {
  // Checked before parsing, so an oversized body costs no parsing work; exactly 65,536 bytes still
  // passes.
  if (bytes.empty() || bytes.size() > kMaxManifestBytes) invalid();
  CompanionUpdateManifest manifest;
  json::JsonReader reader;
  try {
    readRecord(reader.parse(bytes), manifest, kManifestFields);
  } catch (const json::JsonParseError& error) {
    throw KivProtocolException(KivProtocolError::invalidMessage, error.what());
  }
  // Tested ahead of `validate`, which would report the same failure as a ManifestException; the
  // order decides which exception the caller sees.
  if (!splitUrl(manifest.downloadURL)) {
    throw KivProtocolException(KivProtocolError::invalidMessage, "downloadURL is not a valid URL");
  }
  manifest.validate(endpoint);
  return manifest;
}

void CompanionUpdateManifest::validate(const UpdateEndpoint& endpoint) const {
  if (schemaVersion != 1) invalid();
  if (bundleIdentifier != kCompanionBundleIdentifier) invalid();
  if (build < 1 || build > 1'000'000) invalid();
  // Only the syntax is tested and the text stays as written, so "1.2" and "1.2.0" are both valid
  // but lead to different download paths below.
  if (!versionComponents(version)) invalid();
  if (!versionComponents(minimumSystemVersion)) invalid();
  // The limit counts bytes, so notes with non-ASCII text reach it at fewer characters.
  if (releaseNotes.size() > 6'000) invalid();
  if (containsDisallowedControlCharacters(releaseNotes)) invalid();
  auto url = splitUrl(downloadURL);
  if (!url) invalid();
  if (url->scheme != "https") invalid();
  if (!url->host || std::find(endpoint.downloadHosts.begin(), endpoint.downloadHosts.end(),
                              *url->host) == endpoint.downloadHosts.end()) {
    invalid();
  }
  if (url->port && *url->port != "443") invalid();
  if (url->user || url->password || url->query) invalid();
  if (url->fragment) invalid();
  // Ties the address to the announced version and build. For 1.2 and 40, a path ending in
  // "1.2-40.zip" leaves ".zip" and passes; "1.2-401.zip" leaves "1.zip" and is refused.
  const std::string stem = "/downloads/Kiv-Companion-" + version + "-" + std::to_string(build);
  if (url->path.size() <= stem.size() || !url->path.starts_with(stem) ||
      !isLinuxDownloadExtension(std::string_view(url->path).substr(stem.size()))) {
    invalid();
  }
  if (sha256 && !isSha256Text(*sha256)) invalid();
  if (sizeBytes && (*sizeBytes < 1 || *sizeBytes > 1'000'000'000)) invalid();
}

bool CompanionUpdateManifest::containsDisallowedControlCharacters(std::string_view text) {
  // Tab and line feed are the two controls release notes may hold; everything
  // else of Cc or Cf (carriage return, zero-width and direction marks) is refused.
  std::string rest;
  rest.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n') rest.push_back(c);
  }
  return hasControlCharacters(rest);
}

std::optional<std::array<int, 3>> versionComponents(std::string_view text) {
  std::array<int, 3> result{0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth piece is refused before it could be written past the array. Empty pieces cover "",
    // "1." and "1..2", and four digits cap a value at 9999, so the sum below cannot overflow.
    if (count == 3 || piece.empty() || piece.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    result[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return result;
}

// {26} sorts before {26, 0}, so lists meant to compare as equal versions need the same length;
// `versionComponents` pads to three.
bool versionLessThan(const std::vector<int>& a, const std::vector<int>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kiv
