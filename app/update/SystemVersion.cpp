#include "app/update/SystemVersion.h"

#include <fstream>
#include <iterator>
#include <string>

#include "app/update/CompanionUpdateManifest.h"

namespace kiv {

std::optional<std::vector<int>> systemVersionFromOsRelease(std::string_view text) {
  std::optional<std::string_view> value;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("VERSION_ID=")) value = line.substr(11);
  }
  if (!value) return std::nullopt;
  std::string_view id = *value;
  if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front()) {
    id = id.substr(1, id.size() - 2);
  }
  auto components = versionComponents(id);
  if (!components) return std::nullopt;
  return std::vector<int>(components->begin(), components->end());
}

std::optional<std::vector<int>> runningSystemVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return systemVersionFromOsRelease(text);
  }
  return std::nullopt;
}

}  // namespace kiv
