/*
 * Finds the system's version and name in the os-release text. The parsing functions work on text
 * passed in, and the two `running` functions feed them the file, reading it afresh on each call. A
 * version that cannot be read as numbers becomes no value, whereas a name always falls back to
 * "Linux".
 */
#include "app/update/SystemVersion.h"

#include <fstream>
#include <iterator>
#include <string>

#include "app/update/CompanionUpdateManifest.h"

namespace kiv {

namespace {

// The last assignment of `key`, without its quotes.
std::optional<std::string_view> osReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The "=" must follow the key directly, so "VERSION_ID" skips a line starting "VERSION_ID_X=".
    // The length test keeps that index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = line.substr(key.size() + 1);
    }
  }
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  // The view points into the caller's `text`, which must outlive it.
  return v;
}

std::optional<std::string> readOsRelease() {
  // The first file that opens wins, even if it lacks the wanted key.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<int>> systemVersionFromOsRelease(std::string_view text) {
  const auto id = osReleaseValue(text, "VERSION_ID");
  if (!id) return std::nullopt;
  // "24.04" gives {24, 4, 0}: leading zeros vanish and missing pieces become 0.
  auto components = versionComponents(*id);
  if (!components) return std::nullopt;
  return std::vector<int>(components->begin(), components->end());
}

std::optional<std::vector<int>> runningSystemVersion() {
  const auto text = readOsRelease();
  return text ? systemVersionFromOsRelease(*text) : std::nullopt;
}

std::string systemNameFromOsRelease(std::string_view text) {
  const auto name = osReleaseValue(text, "NAME");
  // Printable text only: the name is shown in the window.
  std::string shown;
  if (name) {
    for (char c : *name) {
      // Bytes from 0x80 up are kept, so UTF-8 names survive.
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) shown += c;
    }
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown.empty() ? std::string("Linux") : shown;
}

std::string runningSystemName() {
  const auto text = readOsRelease();
  return systemNameFromOsRelease(text ? *text : std::string_view());
}

}  // namespace kiv
