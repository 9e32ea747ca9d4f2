#pragma once

// Where the program's help pages are, and the address that opens one at an anchor.
//
// The pages are HTML files in one folder. `helpFolders` lists the folders to look
// in, first match wins: `../share/pivra-companion/help` beside the running
// program's own folder (an installation moved to another prefix), the folder the
// build installs to, and the source tree's help/ folder (a run from the build
// tree). `helpPageUrl` picks the first folder that holds the page and makes a
// file:// address of it, the path percent-encoded. Pure functions of their
// arguments, except that `helpFolders` reads /proc/self/exe; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

std::vector<std::filesystem::path> helpFolders();

// The path of `page` in the first of `folders` (absolute ones only) that holds it
// as a regular file; absent when none does.
std::optional<std::filesystem::path> helpPagePath(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view page);

// The address of `page` in the first of `folders` that holds it as a regular
// file, followed by "#anchor" when `anchor` is not empty. Absent when no folder
// holds it, or when `anchor` is not a plain identifier (letters, digits, "_",
// "-", "."): such an anchor makes no valid address, and nothing is opened.
std::optional<std::string> helpPageUrl(const std::vector<std::filesystem::path>& folders,
                                       std::string_view page, std::string_view anchor);

}  // namespace kiv
