/*
 * Lists, finds, reads and matches desktop entries. The walk goes from folders to IDs and files,
 * findDesktopEntry from an ID back to its file; readDesktopApplication takes such a path and ID
 * and decides whether the entry can be shown and started, and isWindowOf ties the result to a
 * running window. The walk and the lookup both let the earliest applications folder decide for an
 * ID, so a change to the search order in one has to be made in the other.
 */
#include "platform/desktop/DesktopApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

#include "platform/desktop/DesktopExec.h"
#include "platform/desktop/DesktopKeyFile.h"

namespace kiv {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
constexpr std::string_view kSuffix = ".desktop";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string trimWhitespace(std::string_view text) {
  // Only the ASCII blanks (space and codes 9 to 13) count, whatever the locale, so bytes of UTF-8
  // characters are never cut off.
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// A path part made from an ID: not empty, not hidden, no way up.
bool safePart(std::string_view part) {
  // Refusing a leading dot also covers "." and "..".
  return !part.empty() && part.front() != '.';
}

bool regularFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::string> desktopFileID(std::string_view applicationsDir, std::string_view path) {
  while (applicationsDir.size() > 1 && applicationsDir.back() == '/')
    applicationsDir.remove_suffix(1);
  // The separator test keeps "/a/applications2/x.desktop" from passing as a path below
  // "/a/applications". The length test comes first so that the index is in range.
  if (path.size() <= applicationsDir.size() + 1 ||
      path.substr(0, applicationsDir.size()) != applicationsDir ||
      path[applicationsDir.size()] != '/') {
    return std::nullopt;
  }
  std::string id(path.substr(applicationsDir.size() + 1));
  if (!endsWith(id, kSuffix) || id.size() == kSuffix.size()) return std::nullopt;
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

std::optional<std::string> findDesktopEntry(std::string_view id,
                                            const DesktopEnvironment& environment) {
  // The ID becomes part of a path below. A '/' would add folders that no dash stands for, and a
  // NUL would cut the path short when it is passed as a C string.
  if (!endsWith(id, kSuffix) || id.size() > 255 || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos || !safePart(id)) {
    return std::nullopt;
  }
  std::vector<std::size_t> dashes;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '-') dashes.push_back(i);
  }
  // Six dashes give at most 64 candidates per folder. Later dashes stay literal.
  if (dashes.size() > 6) dashes.resize(6);
  // Every way of reading some dashes as folder separators, the flat name first.
  std::vector<std::string> candidates;
  // Bit 0 stands for the first dash. "a-b-c.desktop" gives "a-b-c.desktop" for mask 0, then
  // "a/b-c.desktop", "a-b/c.desktop" and "a/b/c.desktop".
  for (unsigned mask = 0; mask < (1u << dashes.size()); ++mask) {
    std::string relative(id);
    for (std::size_t bit = 0; bit < dashes.size(); ++bit) {
      if (mask & (1u << bit)) relative[dashes[bit]] = '/';
    }
    bool safe = true;
    // Tests each part between slashes. "a--b.desktop" with both dashes replaced is "a//b.desktop",
    // whose empty middle part drops that candidate.
    std::string_view rest = relative;
    while (safe) {
      auto slash = rest.find('/');
      safe = safePart(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (safe) candidates.push_back(relative);
  }
  // Folders are the outer loop: a sub-folder reading in an earlier folder wins over the flat name
  // in a later one.
  for (const auto& folder : environment.applicationDirs()) {
    for (const auto& relative : candidates) {
      std::string path = folder + "/" + relative;
      if (regularFile(path)) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> terminalCommand(
    const std::vector<std::string>& searchPath) {
  if (auto program = resolveProgram("xdg-terminal-exec", searchPath)) {
    return std::vector<std::string>{*program};
  }
  if (auto program = resolveProgram("x-terminal-emulator", searchPath)) {
    return std::vector<std::string>{*program, "-e"};
  }
  return std::nullopt;
}

std::optional<DesktopApplication> readDesktopApplication(const std::string& path,
                                                         std::string_view id,
                                                         const DesktopEnvironment& environment) {
  auto resolved = realPath(path);
  if (!resolved || !endsWith(id, kSuffix)) return std::nullopt;
  auto file = DesktopKeyFile::read(*resolved, kMaxDesktopEntryBytes);
  if (!file || file->firstGroup() != kGroup) return std::nullopt;
  if (file->string(kGroup, "Type") != "Application") return std::nullopt;
  if (file->boolean(kGroup, "NoDisplay") == true || file->boolean(kGroup, "Hidden") == true) {
    return std::nullopt;
  }
  // With no current desktop names nothing intersects, so an OnlyShowIn list hides the entry while
  // a NotShowIn list does not.
  if (auto only = file->stringList(kGroup, "OnlyShowIn");
      only && !intersects(*only, environment.currentDesktops)) {
    return std::nullopt;
  }
  if (auto not_ = file->stringList(kGroup, "NotShowIn");
      not_ && intersects(*not_, environment.currentDesktops)) {
    return std::nullopt;
  }
  if (auto tryExec = file->string(kGroup, "TryExec");
      tryExec && !resolveProgram(*tryExec, environment.searchPath)) {
    return std::nullopt;
  }
  auto exec = file->string(kGroup, "Exec");
  if (!exec) return std::nullopt;
  auto arguments = splitExec(*exec);
  if (!arguments) return std::nullopt;
  // front() is valid because splitExec returns no empty list.
  auto program = resolveProgram(arguments->front(), environment.searchPath);
  if (!program) return std::nullopt;
  std::vector<std::string> terminal;
  if (file->boolean(kGroup, "Terminal") == true) {
    auto command = terminalCommand(environment.searchPath);
    if (!command) return std::nullopt;
    terminal = std::move(*command);
  }
  auto name = file->localeString(kGroup, "Name", environment.locale);
  if (!name) return std::nullopt;
  DesktopApplication application;
  application.id = std::string(id);
  application.name = trimWhitespace(*name);
  if (application.name.empty()) return std::nullopt;
  application.path = *resolved;
  application.icon = file->string(kGroup, "Icon").value_or("");
  application.startupWMClass = file->string(kGroup, "StartupWMClass").value_or("");
  // The first argument keeps the name as the entry wrote it, such as "editor", while `program`
  // holds the resolved file, such as "/usr/bin/editor".
  application.arguments = std::move(*arguments);
  application.program = std::move(*program);
  application.workingDirectory = file->string(kGroup, "Path").value_or("");
  application.terminal = std::move(terminal);
  return application;
}

bool isWindowOf(const RunningApplication& window, const DesktopApplication& application) {
  if (!endsWith(application.id, kSuffix)) return false;
  const std::string_view stem =
      std::string_view(application.id).substr(0, application.id.size() - kSuffix.size());
  if (!window.applicationID.empty() && window.applicationID == stem) return true;
  for (const std::string* name : {&window.wmClass, &window.wmInstance}) {
    // Without this skip, a window with no class would equal the empty StartupWMClass of an entry
    // that sets none, and so match it.
    if (name->empty()) continue;
    if (*name == application.startupWMClass) return true;
    std::string lower = *name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only the window's name is lowered: class "Editor" matches "editor.desktop", but class
    // "editor" does not match "Editor.desktop".
    if (*name == stem || lower == stem) return true;
  }
  return false;
}

DesktopWalk walkDesktopEntries(const std::vector<std::string>& applicationDirs,
                               const DesktopWalkLimits& limits,
                               const std::function<bool()>& cancelled) {
  DesktopWalk walk;
  // Shared by all the folders, which is what makes an earlier folder's file shadow a later one
  // with the same ID.
  std::set<std::string, std::less<>> seen;
  struct Pending {
    std::string path;
    std::size_t depth;  // of the folder itself: 0 for an applications folder
  };
  for (const auto& root : applicationDirs) {
    if (root.empty() || root.front() != '/') continue;
    std::vector<Pending> stack{{root, 0}};
    while (!stack.empty()) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      DIR* dir = ::opendir(folder.path.c_str());
      // A folder that is missing or cannot be opened is passed over and leaves `complete` true.
      if (!dir) continue;
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;  // hidden, "." and ".."
        names.emplace_back(name);
        // More names than the walk may still visit are never needed.
        if (names.size() > limits.maxVisited) break;
      }
      ::closedir(dir);
      std::sort(names.begin(), names.end());
      std::vector<Pending> children;
      for (const auto& name : names) {
        if (cancelled && cancelled()) {
          walk.complete = false;
          return walk;
        }
        // Reading a folder stops only at maxVisited + 1 names, one more than can be visited, so a
        // shortened list cannot end as a complete walk.
        if (walk.visited + 1 > limits.maxVisited) {
          walk.complete = false;
          return walk;
        }
        ++walk.visited;
        std::string path = folder.path + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
          // An applications folder has depth 0, so with maxDepth 4 a folder at depth 4 is still
          // entered and one at depth 5 is left out, without clearing `complete`.
          if (folder.depth + 1 <= limits.maxDepth) children.push_back({path, folder.depth + 1});
          continue;
        }
        // lstat does not follow links, so a symbolic link arrives here and is judged by its name
        // alone. What it points to matters only when the entry is read.
        if (!endsWith(name, kSuffix)) continue;
        auto id = desktopFileID(root, path);
        if (!id || seen.contains(*id)) continue;
        // The ID is taken before the file is read, so an entry that later proves hidden still
        // blocks the same ID in later folders.
        seen.insert(*id);
        walk.entries.push_back({*id, path});
      }
      // Depth first, in name order: the first child is taken next.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
  return walk;
}

}  // namespace kiv
