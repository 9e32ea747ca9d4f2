#pragma once

// Finds the image file for a desktop entry's Icon value, following the icon
// theme rules: the current theme and the themes it inherits, then "hicolor",
// then the unthemed pixmap folders. Within a theme, a folder made for the wanted
// size wins, else the folder whose sizes come closest. Files are .png, .svg or
// .xpm. An absolute Icon path is taken only when it names a regular file; any
// other value with a '/' in it, or one beginning with '.', finds nothing.
//
// Thread: any; reads the file system and holds nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/DesktopEnvironment.h"

namespace kiv {

// The file for `icon` at `size` pixels (scale 1), or absent.
std::optional<std::string> findIconFile(std::string_view icon, int size,
                                        const DesktopEnvironment& environment);

}  // namespace kiv
