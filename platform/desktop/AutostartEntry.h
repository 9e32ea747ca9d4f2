#pragma once

// The program's login item: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/<fileName>" that starts this executable when the
// user's desktop session starts.
//
// Registered means: the entry that wins for <fileName> (the user's folder
// first, then each of $XDG_CONFIG_DIRS/autostart in order) exists, is not
// Hidden=true and does not carry X-GNOME-Autostart-enabled=false. Registering
// writes the user's entry atomically (a temporary file renamed over it), with
// Exec naming the executable as one quoted argument. Unregistering deletes the
// user's entry and, when a system folder still holds an enabled entry of the
// same name, writes Hidden=true in its place. Nothing ever waits for approval.
//
// Thread: any; plain file operations, each call reads the folders anew.

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class AutostartEntry {
 public:
  struct Folders {
    std::string configHome;               // the user's: $XDG_CONFIG_HOME or ~/.config
    std::vector<std::string> configDirs;  // the system's: $XDG_CONFIG_DIRS or /etc/xdg
  };
  // The folders the desktop reads, from the environment.
  static Folders fromEnvironment();

  // `fileName` such as "dev.tarnwick.kiv.companion.desktop"; `executable` an
  // absolute path.
  AutostartEntry(Folders folders, std::string fileName, std::string executable);

  bool isRegistered() const;
  // 0 on success, else an errno value (EINVAL: the executable's path holds a
  // newline or is not absolute).
  int registerEntry() const;
  int unregisterEntry() const;

  std::string userPath() const;

 private:
  Folders folders_;
  std::string fileName_;
  std::string executable_;
};

// `path` as one argument of a desktop entry's Exec value, already escaped for
// the key file: double-quoted, with '"', '`', '$' and '\' backslash-escaped,
// '%' doubled, then every backslash doubled by the string escape.
std::string quotedExecArgument(std::string_view path);

}  // namespace kiv
