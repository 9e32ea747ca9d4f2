#include "platform/desktop/HelpPages.h"

#include <system_error>

#ifndef PIVRA_INSTALLED_HELP_DIR
#define PIVRA_INSTALLED_HELP_DIR "/usr/share/pivra-companion/help"
#endif
#ifndef PIVRA_SOURCE_HELP_DIR
#define PIVRA_SOURCE_HELP_DIR ""
#endif

namespace kiv {
namespace {

bool isIdentifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// A file path as the path of a file:// address: bytes other than unreserved
// characters and "/" are percent-encoded (spaces, "#", "?", "%", non-ASCII).
std::string encodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: for a signed char above 0x7F the shift would give a negative index
  // into kHex. A space (0x20) becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9.
  for (unsigned char c : path) {
    if (isIdentifierCharacter(static_cast<char>(c)) || c == '/' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> helpFolders() {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) {
    // Two steps up leave the program's own folder: /opt/app/bin/program gives
    // /opt/app/share/pivra-companion/help. When the link cannot be read, this folder is simply
    // left out.
    folders.push_back(program.parent_path().parent_path() / "share" / "pivra-companion" / "help");
  }
  folders.emplace_back(PIVRA_INSTALLED_HELP_DIR);
  // An empty macro adds no folder.
  if (*PIVRA_SOURCE_HELP_DIR) folders.emplace_back(PIVRA_SOURCE_HELP_DIR);
  return folders;
}

std::optional<std::filesystem::path> helpPagePath(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view page) {
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    const auto path = folder / page;
    // With an error code given, a folder that is missing or cannot be read counts as not holding
    // the page instead of throwing, and the search goes on.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path.lexically_normal();
  }
  return std::nullopt;
}

std::optional<std::string> helpPageUrl(const std::vector<std::filesystem::path>& folders,
                                       std::string_view page, std::string_view anchor) {
  for (char c : anchor) {
    if (!isIdentifierCharacter(c)) return std::nullopt;
  }
  const auto path = helpPagePath(folders, page);
  if (!path) return std::nullopt;
  std::string url = "file://" + encodePath(path->string());
  if (!anchor.empty()) {
    // Appended in two steps: "#" + string trips GCC 12's -Wrestrict at -O2.
    url += '#';
    url += anchor;
  }
  return url;
}

}  // namespace kiv
