#pragma once

// The running system's name and version for the update checker: NAME and
// VERSION_ID of os-release (/etc/os-release, else /usr/lib/os-release). The
// version is read as one to three dot-separated numbers ("12" -> 12.0.0).
// Unknown (no file, no VERSION_ID, a rolling release without one, or text that is
// not such a number) gives no value; the checker then lets the user decide
// (it does not hold an update back). The name defaults to "Linux", as os-release
// itself defines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// From the text of an os-release file.
std::optional<std::vector<int>> systemVersionFromOsRelease(std::string_view text);
// From the running system's file. Any thread.
std::optional<std::vector<int>> runningSystemVersion();

// NAME of an os-release text, unquoted; "Linux" when there is none.
std::string systemNameFromOsRelease(std::string_view text);
// From the running system's file. Any thread.
std::string runningSystemName();

}  // namespace kiv
