#pragma once

// What the main window needs of the desktop besides the model and the update
// checker: the browser, the clipboard and the folder of login items. Each
// operation may be left empty; the window then uses the desktop's own (the
// `xdg-open` opener on the model's loop, the system clipboard, the autostart
// folder from the XDG environment, /sys/class/net). Tests fill them to watch the
// window.
//
// Thread: the loop thread (the Qt GUI thread), like the window.

#include <QString>
#include <functional>
#include <string>

#include "platform/netif/InterfaceKinds.h"

namespace kiv {

struct MainWindowServices {
  // Opens an address in the user's browser (or a folder in the file manager);
  // `done(false)` when nothing opened it. `done` runs later, on the loop, at
  // most once.
  std::function<void(const std::string& url, std::function<void(bool opened)> done)> openURL;
  // Puts `text` on the clipboard; true when this program then owns the clipboard.
  std::function<bool(const QString& text)> copyText;
  // The folder whose entries the desktop starts at login; empty: from the environment.
  std::string autostartFolder;
  // What each network interface is (wireless or wired), read when the address
  // the pairing code is made for changes; empty: /sys/class/net.
  std::function<InterfaceKinds()> interfaceKinds;
};

// Tailscale's download page for this system.
inline constexpr const char* kTailscaleDownloadURL = "https://tailscale.com/download/linux";
// The phone app this companion is made for.
inline constexpr const char* kTargetPhoneVersion = "1.1";
inline constexpr long long kTargetPhoneBuild = 46;

}  // namespace kiv
