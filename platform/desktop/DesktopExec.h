#pragma once

// The command line of a desktop entry ("Exec") as a list of literal arguments.
//
// The value has already lost its string escapes (DesktopKeyFile::string). Then:
// arguments are separated by spaces, tabs or newlines; a double-quoted argument
// keeps its spaces, and inside it a backslash escapes '"', '`', '$' and '\'. Field
// codes (%f %F %u %U %i %c %k, and the deprecated %d %D %n %N %v %m) are removed,
// since the program is started without files or URLs; an argument made only of
// field codes disappears; "%%" is a literal '%'. Everything else, shell syntax
// included (';', '|', '$(...)', '\'', '>', '~'), stays literal text of the
// argument it is in: no shell ever reads it.
//
// Thread: any; pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The arguments, or absent for an unterminated quote, an unknown field code, a
// '%' at the very end, or no program left.
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

// The executable file a program name stands for: an absolute path as it is, a
// bare name looked up in `searchPath` (absolute folders only). It must be a
// regular file the user may execute. A relative path with a '/' gives absent.
std::optional<std::string> resolveProgram(std::string_view program,
                                          const std::vector<std::string>& searchPath);

}  // namespace kiv
