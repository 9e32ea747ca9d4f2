#pragma once

// What the window system tells about one running application's window: the
// names by which it can be matched to a desktop entry. A plain value, filled by
// the EWMH reader (platform/x11/windows/X11RunningApplications) or by a test.

#include <string>

namespace kiv {

struct RunningApplication {
  std::string applicationID;  // _GTK_APPLICATION_ID ("org.gnome.Nautilus"); may be empty
  std::string wmClass;        // the class half of WM_CLASS ("Firefox-esr"); may be empty
  std::string wmInstance;     // the instance half of WM_CLASS ("Navigator"); may be empty

  bool operator==(const RunningApplication&) const = default;
};

}  // namespace kiv
