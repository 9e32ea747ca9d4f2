/*
 * Turns starting at login on and off through desktop entry files. The user's autostart folder is
 * consulted before the system ones and the first existing file decides, so registering writes a
 * user entry, and unregistering removes it and, where a system entry would then take effect, puts
 * a hidden one in its place. Writes go through a temporary file and a rename, and failures come
 * back as errno values, 0 meaning success.
 */
#include "platform/desktop/AutostartEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/desktop/DesktopKeyFile.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kGroup = "Desktop Entry";

// A relative or empty value counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  return fallback;
}

// Hidden outweighs the other key; an entry with neither key is enabled.
bool enabledEntry(const DesktopKeyFile& entry) {
  if (entry.boolean(kGroup, "Hidden").value_or(false)) return false;
  return entry.boolean(kGroup, "X-GNOME-Autostart-enabled").value_or(true);
}

// The folder and its parents, made as needed (0700 for new ones).
int makeFolders(const std::string& path) {
  if (path.empty()) return EINVAL;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    // An existing prefix is fine here even when it is a plain file; the final stat catches that
    // for the full path.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int writeAtomically(const std::string& folder, const std::string& path, const std::string& text) {
  if (int error = makeFolders(folder)) return error;
  // Made beside the target, so the rename stays within one file system and replaces the old entry
  // in one step.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  std::size_t done = 0;
  while (done < text.size() && error == 0) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write leaves `error` at 0 and `done` unchanged, so the loop tries again; a
    // short write continues from where it stopped.
    if (wrote < 0 && errno != EINTR) error = errno;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  // mkostemp creates the file readable by its owner only.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  // The contents reach the disk before the name points at them, so a crash should not leave an
  // empty entry under the final name.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

}  // namespace

// Escapes twice, since the value is read first as a key file string and then as a quoted argument.
// The path /opt/a$b becomes "/opt/a\$b" after the first pass and "/opt/a\\$b" after the second; a
// percent sign is doubled so that it is not taken for a field code.
std::string quotedExecArgument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

AutostartEntry::Folders AutostartEntry::fromEnvironment() {
  Folders folders;
  const char* home = std::getenv("HOME");
  // Without HOME or an absolute XDG_CONFIG_HOME this is empty, which registerEntry and
  // unregisterEntry answer with EINVAL.
  folders.configHome = envOr("XDG_CONFIG_HOME", home ? std::string(home) + "/.config" : "");
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/etc/xdg");
  for (std::string item; std::getline(list, item, ':');) {
    if (!item.empty() && item[0] == '/') folders.configDirs.push_back(item);
  }
  if (folders.configDirs.empty()) folders.configDirs.push_back("/etc/xdg");
  return folders;
}

AutostartEntry::AutostartEntry(Folders folders, std::string fileName, std::string executable)
    : folders_(std::move(folders)),
      fileName_(std::move(fileName)),
      executable_(std::move(executable)) {}

std::string AutostartEntry::userPath() const {
  return folders_.configHome + "/autostart/" + fileName_;
}

bool AutostartEntry::isRegistered() const {
  std::vector<std::string> candidates{userPath()};
  for (const auto& dir : folders_.configDirs) candidates.push_back(dir + "/autostart/" + fileName_);
  for (const auto& path : candidates) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    // The first existing file decides, even when it cannot be read.
    auto entry = DesktopKeyFile::read(path, kMaxEntryBytes);
    return entry && enabledEntry(*entry);
  }
  return false;
}

int AutostartEntry::registerEntry() const {
  // A line break in the path would end the Exec line and start another key.
  if (folders_.configHome.empty() || executable_.empty() || executable_[0] != '/' ||
      executable_.find_first_of("\n\r") != std::string::npos) {
    return EINVAL;
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pivra Companion\n"
      "Exec=" +
      quotedExecArgument(executable_) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeAtomically(folders_.configHome + "/autostart", userPath(), text);
}

int AutostartEntry::unregisterEntry() const {
  if (folders_.configHome.empty()) return EINVAL;
  std::string path = userPath();
  // A missing user entry is no error: a system entry may still need hiding.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  for (const auto& dir : folders_.configDirs) {
    std::string system = dir + "/autostart/" + fileName_;
    if (::access(system.c_str(), F_OK) != 0) continue;
    auto entry = DesktopKeyFile::read(system, kMaxEntryBytes);
    // Already disabled, so nothing needs overriding. An entry that cannot be read is overridden
    // like an enabled one.
    if (entry && !enabledEntry(*entry)) return 0;
    return writeAtomically(
        folders_.configHome + "/autostart", path,
        "[Desktop Entry]\nType=Application\nName=Pivra Companion\nHidden=true\n");
  }
  return 0;
}

}  // namespace kiv
