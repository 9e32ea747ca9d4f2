#pragma once

// The running system's version for the update checker's compatibility rule:
// VERSION_ID of os-release (/etc/os-release, else /usr/lib/os-release), read as
// one to three dot-separated numbers ("12" -> 12.0.0). Unknown (no file, no
// VERSION_ID, a rolling release without one, or text that is not such a number)
// gives no value, and then no update counts as compatible.

#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

// From the text of an os-release file.
std::optional<std::vector<int>> systemVersionFromOsRelease(std::string_view text);
// From the running system's file. Any thread.
std::optional<std::vector<int>> runningSystemVersion();

}  // namespace kiv
