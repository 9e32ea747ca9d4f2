/*
 * Resolves an icon name and a wanted size to an image file. An absolute path is only checked for
 * existence; a plain name is searched through the current theme, its inherited themes, hicolor and
 * finally the pixmap folders, and the first hit ends the search. For each theme the index file is
 * parsed into a list of sized directories, which are tried for a fitting size first and for the
 * nearest size after that. Nothing is cached, so every themed search reads the index files again.
 */
#include "platform/desktop/IconTheme.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "platform/desktop/DesktopKeyFile.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxIndexBytes = 1'048'576;
// Counts the themes tried before hicolor, including those whose index cannot be loaded, so a long
// chain of inheritance ends.
constexpr std::size_t kMaxThemes = 8;
constexpr std::size_t kMaxDirectories = 1024;
constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};

bool regularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct ThemeDirectory {
  std::string path;  // relative to the theme folder
  long size = 0, minSize = 0, maxSize = 0, threshold = 2;
  enum class Type { fixed, scalable, threshold } type = Type::threshold;

  // Whether the directory serves the wanted size without a compromise. A threshold directory of
  // size 48 with the default threshold of 2 serves 46 to 50.
  bool matches(int wanted) const {
    switch (type) {
      case Type::fixed:
        return size == wanted;
      case Type::scalable:
        return minSize <= wanted && wanted <= maxSize;
      case Type::threshold:
        return size - threshold <= wanted && wanted <= size + threshold;
    }
    return false;
  }
  long distance(int wanted) const {
    switch (type) {
      case Type::fixed:
        return std::labs(size - wanted);
      // Zero inside the range, otherwise the gap to the nearer end: a range of 16 to 256 is 44
      // away from 300.
      case Type::scalable:
        if (wanted < minSize) return minSize - wanted;
        if (wanted > maxSize) return wanted - maxSize;
        return 0;
      case Type::threshold:
        if (wanted < size - threshold) return minSize - wanted;
        if (wanted > size + threshold) return wanted - maxSize;
        return 0;
    }
    return LONG_MAX;
  }
};

struct Theme {
  std::vector<ThemeDirectory> directories;
  std::vector<std::string> inherits;
};

// Icon theme indexes separate their lists with commas.
std::vector<std::string> commaList(const DesktopKeyFile& file, std::string_view key) {
  std::vector<std::string> items;
  std::string item;
  // Every space is dropped, so "48x48/apps, 64x64/apps" gives two clean names. A missing key reads
  // as empty text and gives an empty list.
  for (char c : file.string("Icon Theme", key).value_or("")) {
    if (c == ',') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// The name becomes one folder level below an icon folder, so it may hold no slash, and the ban on
// a leading dot also rules out "." and "..".
bool safeThemeName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

std::optional<Theme> loadTheme(const std::string& name, const DesktopEnvironment& environment) {
  if (!safeThemeName(name)) return std::nullopt;
  // The first icon folder with a readable index supplies the whole description; later indexes of
  // the same theme are not merged in. The icons themselves are still looked for under all the icon
  // folders.
  for (const auto& base : environment.iconDirs) {
    auto index = DesktopKeyFile::read(base + "/" + name + "/index.theme", kMaxIndexBytes);
    if (!index) continue;
    Theme theme;
    theme.inherits = commaList(*index, "Inherits");
    auto directories = commaList(*index, "Directories");
    if (directories.size() > kMaxDirectories) directories.resize(kMaxDirectories);
    for (const auto& path : directories) {
      // Each listed directory is both a path below the theme folder and the name of the index
      // group that describes it. Entries that could lead outside the theme folder are skipped.
      if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) continue;
      auto size = index->integer(path, "Size");
      if (!size || *size <= 0) continue;
      // Directories drawn for scaled displays are left out; a missing or malformed Scale counts as
      // 1.
      if (index->integer(path, "Scale").value_or(1) != 1) continue;
      ThemeDirectory directory;
      directory.path = path;
      directory.size = *size;
      // A directory without its own range gets one that holds just its nominal size.
      directory.minSize = index->integer(path, "MinSize").value_or(*size);
      directory.maxSize = index->integer(path, "MaxSize").value_or(*size);
      directory.threshold = index->integer(path, "Threshold").value_or(2);
      auto type = index->string(path, "Type").value_or("Threshold");
      directory.type = type == "Fixed"      ? ThemeDirectory::Type::fixed
                       : type == "Scalable" ? ThemeDirectory::Type::scalable
                                            : ThemeDirectory::Type::threshold;
      theme.directories.push_back(std::move(directory));
    }
    return theme;
  }
  return std::nullopt;
}

std::optional<std::string> fileIn(const std::string& folder, const std::string& name) {
  for (const char* extension : kExtensions) {
    std::string path = folder + "/" + name + extension;
    if (regularFile(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> lookUpInTheme(const std::string& themeName, const Theme& theme,
                                         const std::string& name, int size,
                                         const DesktopEnvironment& environment) {
  // The first pass takes fitting sizes only, in the order of the index, and tries every icon
  // folder for one directory before moving to the next.
  for (const auto& directory : theme.directories) {
    if (!directory.matches(size)) continue;
    for (const auto& base : environment.iconDirs) {
      if (auto path = fileIn(base + "/" + themeName + "/" + directory.path, name)) return path;
    }
  }
  std::optional<std::string> closest;
  long best = LONG_MAX;
  for (const auto& directory : theme.directories) {
    long distance = directory.distance(size);
    // On equal distance the earlier directory stays. For a wanted 64, a fixed 48 is 16 away and
    // beats a fixed 128, which is 64 away. The best distance changes only when a file was really
    // found, so directories without the icon do not shut out others.
    if (distance >= best) continue;
    for (const auto& base : environment.iconDirs) {
      if (auto path = fileIn(base + "/" + themeName + "/" + directory.path, name)) {
        closest = path;
        best = distance;
        break;
      }
    }
  }
  return closest;
}

}  // namespace

std::optional<std::string> findIconFile(std::string_view icon, int size,
                                        const DesktopEnvironment& environment) {
  // A zero byte would end the path early in the system calls, so a different file than the one
  // named would be tested.
  if (icon.empty() || icon.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name(icon);
  if (name.front() == '/') {
    return regularFile(name) ? std::optional(name) : std::nullopt;
  }
  if (name.find('/') != std::string::npos || name.front() == '.') return std::nullopt;
  for (const char* extension : kExtensions) {
    std::string_view ext = extension;
    // One known extension is removed, because the lookup appends its own: "firefox.png" is
    // searched as "firefox", while "org.gnome.Maps" stays whole.
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
      break;
    }
  }

  // The current theme, what it inherits (breadth first, each once), then hicolor.
  std::vector<std::string> order;
  // Listing hicolor as seen keeps an inheriting theme from queueing it early, so it is searched
  // after all the others.
  std::set<std::string> seen{"hicolor"};
  if (!environment.iconTheme.empty() && environment.iconTheme != "hicolor") {
    order.push_back(environment.iconTheme);
    seen.insert(environment.iconTheme);
  }
  // The list grows while it is walked, hence the index instead of an iterator. If A inherits B and
  // D, and B inherits C, the order is A, B, D, C.
  for (std::size_t i = 0; i < order.size() && i < kMaxThemes; ++i) {
    auto theme = loadTheme(order[i], environment);
    if (!theme) continue;
    if (auto path = lookUpInTheme(order[i], *theme, name, size, environment)) return path;
    for (const auto& parent : theme->inherits) {
      if (seen.insert(parent).second) order.push_back(parent);
    }
  }
  if (auto hicolor = loadTheme("hicolor", environment)) {
    if (auto path = lookUpInTheme("hicolor", *hicolor, name, size, environment)) return path;
  }
  for (const auto& folder : environment.pixmapDirs) {
    if (auto path = fileIn(folder, name)) return path;
  }
  return std::nullopt;
}

}  // namespace kiv
