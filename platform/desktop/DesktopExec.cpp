/*
 * Splits an Exec value into arguments and finds the executable file that a program name stands
 * for. The splitter makes one pass with a single pending argument to which quoted text, "%%" and
 * plain characters all add, so adjoining pieces join until a separator ends them.
 */
#include "platform/desktop/DesktopExec.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kiv {
namespace {

constexpr std::string_view kFieldCodes = "fFuUickdDnNvm";

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // access also grants execute permission on folders, hence the test for a regular file.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool started = false;  // the current argument has content (or was quoted)
  std::size_t i = 0;
  // The flag, not the text, decides: a quoted "" yields an empty argument, while a lone %f yields
  // none.
  auto finish = [&] {
    if (started) arguments.push_back(current);
    current.clear();
    started = false;
  };
  while (i < exec.size()) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      ++i;
    } else if (c == '"') {
      // A quote may open in the middle of an argument: --title="My File" becomes the single
      // argument --title=My File.
      started = true;
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        char q = exec[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash before any other character is kept as text.
        if (q == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
          current += exec[i + 1];
          i += 2;
          continue;
        }
        current += q;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '%') {
      if (i + 1 >= exec.size()) return std::nullopt;
      char code = exec[i + 1];
      if (code == '%') {
        current += '%';
        started = true;
      } else if (kFieldCodes.find(code) == std::string_view::npos) {
        return std::nullopt;
      }
      // A removed code does not end the argument: "--file=%f" becomes "--file=".
      i += 2;
    } else {
      current += c;
      started = true;
      ++i;
    }
  }
  finish();
  // A leading "" is refused too, so callers may use the first argument as a program name.
  if (arguments.empty() || arguments.front().empty()) return std::nullopt;
  return arguments;
}

std::optional<std::string> resolveProgram(std::string_view program,
                                          const std::vector<std::string>& searchPath) {
  if (program.empty()) return std::nullopt;
  std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (name.front() != '/') return std::nullopt;
    return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  }
  for (const auto& folder : searchPath) {
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = folder + "/" + name;
    // A file that is not executable does not end the search; later folders are still tried.
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kiv
