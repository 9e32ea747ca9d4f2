#pragma once

// Where the desktop keeps its applications and icons, and who the user is to it:
// the XDG base folders, the current desktop names, the program search path, the
// message locale and the icon theme. A plain value: read once from the process
// environment at start-up (`fromProcess`), or filled by a test with folders of its
// own, and then passed to every desktop-entry, launching and icon function.
//
// Thread: any; the value holds no handles.

#include <functional>
#include <string>
#include <vector>

namespace kiv {

struct DesktopEnvironment {
  // The XDG data folders, most important first: XDG_DATA_HOME, then XDG_DATA_DIRS.
  // Applications live in "<folder>/applications", themed icons in "<folder>/icons".
  std::vector<std::string> dataDirs;
  // XDG_CURRENT_DESKTOP split at ':' (for OnlyShowIn and NotShowIn); may be empty.
  std::vector<std::string> currentDesktops;
  // PATH split at ':', absolute folders only: a relative entry would make the
  // program found depend on the working folder.
  std::vector<std::string> searchPath;
  // The message locale, as LC_ALL, LC_MESSAGES or LANG give it ("de_DE.UTF-8");
  // empty or "C" means untranslated names.
  std::string locale;
  // The user's home folder: the working folder of launched programs, and
  // "~/.icons" for icon themes.
  std::string home;
  // The icon theme in use ("Adwaita"); empty means hicolor alone.
  std::string iconTheme;
  // Folders searched for themes, most important first ("~/.icons", then
  // "<data folder>/icons"), and for unthemed icons ("<data folder>/pixmaps",
  // "/usr/share/pixmaps").
  std::vector<std::string> iconDirs;
  std::vector<std::string> pixmapDirs;

  // "<data folder>/applications" for every data folder, in order.
  std::vector<std::string> applicationDirs() const;

  // Reads the environment variables named above, with the XDG defaults for those
  // unset ("~/.local/share"; "/usr/local/share:/usr/share"), and the icon theme
  // from the GTK settings file ($XDG_CONFIG_HOME/gtk-3.0/settings.ini).
  static DesktopEnvironment fromProcess();
  // The same from any source of variables (absent: unset); the GTK settings file
  // is read below the configuration folder the variables give.
  static DesktopEnvironment fromVariables(
      const std::function<std::string(const char* name)>& variable);

  // A test's environment: these data folders and nothing from the process (no
  // desktop names, the given search path, no locale, no icon theme).
  static DesktopEnvironment withDataDirs(std::vector<std::string> dataDirs,
                                         std::vector<std::string> searchPath = {});
};

}  // namespace kiv
