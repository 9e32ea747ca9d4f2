/*
 * Builds the environment value from a variable lookup or from given folders. fromProcess is
 * fromVariables over getenv, so both share the same defaults. The home folder is settled first
 * because the data and configuration folders fall back to places below it, and the icon folders
 * are derived once the data folders are complete.
 */
#include "platform/desktop/DesktopEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/desktop/DesktopKeyFile.h"

namespace kiv {
namespace {

// An unset variable and an empty one both come back as an empty string, so the defaults apply to
// either.
std::string processVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    // Empty parts are dropped: ":/a::/b" gives "/a" and "/b".
    if (c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::vector<std::string> absoluteOnly(std::vector<std::string> folders) {
  // front() needs a non-empty string, which split guarantees.
  std::erase_if(folders, [](const std::string& folder) { return folder.front() != '/'; });
  return folders;
}

std::string homeFolder(const std::string& home) {
  // A relative HOME is ignored in favour of the user database, and "/" is the last resort, so the
  // result is usable as a path prefix.
  if (!home.empty() && home.front() == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

void addIconFolders(DesktopEnvironment& environment) {
  // Both lists are rebuilt from nothing, so further folders must be appended after this call.
  environment.iconDirs.clear();
  environment.pixmapDirs.clear();
  if (!environment.home.empty()) environment.iconDirs.push_back(environment.home + "/.icons");
  for (const auto& folder : environment.dataDirs) {
    environment.iconDirs.push_back(folder + "/icons");
    environment.pixmapDirs.push_back(folder + "/pixmaps");
  }
}

}  // namespace

std::vector<std::string> DesktopEnvironment::applicationDirs() const {
  std::vector<std::string> folders;
  for (const auto& folder : dataDirs) folders.push_back(folder + "/applications");
  return folders;
}

DesktopEnvironment DesktopEnvironment::fromProcess() {
  return fromVariables(processVariable);
}

DesktopEnvironment DesktopEnvironment::fromVariables(
    const std::function<std::string(const char* name)>& env) {
  DesktopEnvironment environment;
  environment.home = homeFolder(env("HOME"));
  std::string dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome.front() != '/') dataHome = environment.home + "/.local/share";
  environment.dataDirs.push_back(dataHome);
  std::string dataDirs = env("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (auto& folder : absoluteOnly(split(dataDirs, ':'))) {
    // The user's data folder is not listed twice when XDG_DATA_DIRS names it too. The comparison
    // is by text.
    if (folder != dataHome) environment.dataDirs.push_back(folder);
  }
  environment.currentDesktops = split(env("XDG_CURRENT_DESKTOP"), ':');
  environment.searchPath = absoluteOnly(split(env("PATH"), ':'));
  // The first non-empty variable wins: an empty LC_ALL with LC_MESSAGES "de_DE.UTF-8" gives the
  // latter. With none set, the locale stays empty.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    environment.locale = env(name);
    if (!environment.locale.empty()) break;
  }
  addIconFolders(environment);
  // Appended last, so the pixmap folders of the data folders are searched before it.
  environment.pixmapDirs.push_back("/usr/share/pixmaps");

  std::string configHome = env("XDG_CONFIG_HOME");
  if (configHome.empty() || configHome.front() != '/') configHome = environment.home + "/.config";
  // Without a readable file or this key, iconTheme keeps its empty default.
  if (auto settings = DesktopKeyFile::read(configHome + "/gtk-3.0/settings.ini", 65536)) {
    if (auto theme = settings->string("Settings", "gtk-icon-theme-name")) {
      environment.iconTheme = *theme;
    }
  }
  return environment;
}

DesktopEnvironment DesktopEnvironment::withDataDirs(std::vector<std::string> dataDirs,
                                                    std::vector<std::string> searchPath) {
  DesktopEnvironment environment;
  environment.dataDirs = std::move(dataDirs);
  environment.searchPath = std::move(searchPath);
  // One character filled in, not copied: GCC 12's -Wrestrict misjudges the
  // copy of a short literal into a fresh string at -O2.
  environment.home.assign(1, '/');
  // The pixmap folders come from the given data folders alone; "/usr/share/pixmaps" is not added
  // here.
  addIconFolders(environment);
  return environment;
}

}  // namespace kiv
