#pragma once

// Runs the xrandr tool against a test X server: `xrandr -display <display>
// <arguments...>`, without a shell. True when it exited with status 0.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::test {

inline bool xrandr(const std::string& display, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"xrandr", "-display", display});
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xrandr", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kiv::test
