#pragma once

// The update manifest: the one small JSON document the update checker fetches.
// It names the newest build, the oldest system version it runs on, its release
// notes and where to download it. Nothing here downloads anything: a manifest is
// decoded, validated, and its download address only ever handed to the browser.
//
//   UpdateEndpoint endpoint = UpdateEndpoint::standard();
//   CompanionUpdateManifest manifest =
//       CompanionUpdateManifest::decoded(bytes, endpoint);  // throws
//
// `decoded` throws ManifestException(invalid) for an empty or oversized body and
// for every validation rule, and KivProtocolException (the JSON decoder's own
// error) for JSON that is not a manifest: not an object, a required key missing
// or null, a value of the wrong type, a duplicate key, or a download address that
// is not a URL. Keys that name no field are ignored.
//
// Pure value code; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Where the manifest lives and which hosts may serve downloads: the update host
// (the manifest's own host) first, then the earlier download host.
struct UpdateEndpoint {
  std::string manifestURL;
  std::array<std::string, 2> downloadHosts;

  // The build's settings: https://<update host>/updates/companion.json.
  static const UpdateEndpoint& standard();
  // The update host's name, as shown in messages.
  const std::string& updateHost() const { return downloadHosts[0]; }
  // False for a build without an update host: no host, or a name under the
  // reserved top-level domain .invalid, which never resolves (compared as DNS
  // does: in any letter case, with or without the root's trailing dot). Such a
  // build makes no request and says that it cannot check.
  bool configured() const;
};

// What a Linux download may be, as the last part of its path: a tarball, a zip
// archive, a Debian package or an AppImage. Exact, case included.
inline constexpr std::array<std::string_view, 5> kLinuxDownloadExtensions = {
    ".tar.gz", ".tar.xz", ".zip", ".deb", ".AppImage"};

enum class ManifestError { invalid };

struct ManifestException : std::runtime_error {
  explicit ManifestException(ManifestError e)
      : std::runtime_error("the update manifest is invalid"), error(e) {}
  ManifestError error;
};

inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::string_view kCompanionBundleIdentifier = "dev.tarnwick.kiv.companion";

// A download's path, for version 1.2 and build 40, is one of
// "/downloads/Kiv-Companion-1.2-40" followed by an extension above.
struct CompanionUpdateManifest {
  std::int64_t schemaVersion = 0;
  std::string bundleIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string minimumSystemVersion;
  std::string downloadURL;
  std::string releaseNotes;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> sizeBytes;

  bool operator==(const CompanionUpdateManifest&) const = default;

  static CompanionUpdateManifest decoded(std::string_view bytes, const UpdateEndpoint& endpoint);
  // Throws ManifestException(invalid) at the first rule that fails.
  void validate(const UpdateEndpoint& endpoint) const;
  // Any scalar of category Cc or Cf other than tab and line feed.
  static bool containsDisallowedControlCharacters(std::string_view text);
};

// "26" -> 26.0.0, "26.1" -> 26.1.0, "1.2.3"; at most three dot-separated pieces of
// one to four ASCII digits each, else no value.
std::optional<std::array<int, 3>> versionComponents(std::string_view text);

// Lexicographic order of version lists; a prefix precedes the longer list.
bool versionLessThan(const std::vector<int>& a, const std::vector<int>& b);

}  // namespace kiv
