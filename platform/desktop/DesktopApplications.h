#pragma once

// Installed applications as XDG desktop entries.
//
// Identity: an entry's desktop-file ID is its path below an "applications"
// folder with every '/' turned into '-' ("applications/kde/org.kde.kate.desktop"
// is "kde-org.kde.kate.desktop"). The applications folders are searched in the
// environment's order and the first file with an ID decides for that ID, even
// when it hides the application (a user's copy with Hidden=true removes a system
// entry from the menu).
//
// Thread: any. Every function reads the file system and holds nothing; the
// walk checks `cancelled` before every element.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/DesktopEnvironment.h"
#include "platform/desktop/RunningApplication.h"

namespace kiv {

// An application the desktop shows and can start.
struct DesktopApplication {
  std::string id;                      // desktop-file ID, ".desktop" included
  std::string name;                    // Name in the user's locale, trimmed
  std::string path;                    // the entry file, absolute, symbolic links resolved
  std::string icon;                    // the Icon value; may be empty
  std::string startupWMClass;          // the StartupWMClass value; may be empty
  std::vector<std::string> arguments;  // the Exec command line, split and without field codes
  std::string program;                 // arguments[0] resolved to an executable file
  std::string workingDirectory;        // the Path value; may be empty
  // For an entry with Terminal=true: the desktop's terminal command that runs
  // `arguments` in a new terminal window (terminalCommand); empty otherwise.
  std::vector<std::string> terminal;

  bool operator==(const DesktopApplication&) const = default;
};

// Largest entry file read, in bytes.
constexpr std::size_t kMaxDesktopEntryBytes = 1'048'576;

// The desktop-file ID of `path` below `applicationsDir`, or absent when the path
// is not below it or does not end in ".desktop".
std::optional<std::string> desktopFileID(std::string_view applicationsDir, std::string_view path);

// The entry file that decides for `id` (the first applications folder holding a
// file with that ID), or absent. IDs with '-' are also tried as sub-folder paths
// (up to 6 dashes); no path part may be empty or begin with '.'.
std::optional<std::string> findDesktopEntry(std::string_view id,
                                            const DesktopEnvironment& environment);

// The command that opens a terminal window running the arguments appended to
// it: "xdg-terminal-exec" (the user's choice of terminal, the XDG way) when it is
// on the search path, else Debian's "x-terminal-emulator -e"; each resolved to
// its executable file. Absent when the desktop has neither.
std::optional<std::vector<std::string>> terminalCommand(const std::vector<std::string>& searchPath);

// Reads the entry at `path` as the application `id`: absent unless it is a
// regular file of 1 to kMaxDesktopEntryBytes bytes whose first group is
// "Desktop Entry", with Type=Application, neither NoDisplay nor Hidden true,
// shown in the current desktop (OnlyShowIn, NotShowIn), its TryExec and its Exec
// program found as executable files, and a Name that is not blank. An entry
// with Terminal=true also needs the desktop's terminal (terminalCommand): a
// program made for a terminal and started without one ends at once, so where
// there is no terminal it is not an application that can be started here.
std::optional<DesktopApplication> readDesktopApplication(const std::string& path,
                                                         std::string_view id,
                                                         const DesktopEnvironment& environment);

// Whether a window belongs to the application: its _GTK_APPLICATION_ID is the
// entry's ID without ".desktop"; or its WM_CLASS class or instance is the
// entry's StartupWMClass; or that class or instance, as written or in lower
// case, is the entry's ID without ".desktop". The application catalog places
// running applications by the same rules.
bool isWindowOf(const RunningApplication& window, const DesktopApplication& application);

// One entry file met by the walk: its ID and path (not yet read).
struct DesktopEntryFile {
  std::string id;
  std::string path;
};

struct DesktopWalkLimits {
  std::size_t maxVisited = 8192;  // elements of every kind, counted across all folders
  std::size_t maxDepth = 4;       // sub-folders deeper than this below a folder are not entered
};

struct DesktopWalk {
  std::vector<DesktopEntryFile> entries;  // first file per ID, in walk order
  std::size_t visited = 0;
  bool complete = true;  // false when the visit limit or `cancelled` stopped it
};

// Walks the applications folders in order. Within a folder the names are taken in
// byte order, then its sub-folders the same way, one after the other (so
// "a-b.desktop" comes before "a/b.desktop", as in findDesktopEntry). Hidden names
// are skipped and a symbolic link to a folder is never entered.
DesktopWalk walkDesktopEntries(const std::vector<std::string>& applicationDirs,
                               const DesktopWalkLimits& limits,
                               const std::function<bool()>& cancelled = {});

}  // namespace kiv
