#include "platform/desktop/DesktopLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv {
namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

DesktopLaunchResult failure(DesktopLaunchError error, std::string detail = {}) {
  DesktopLaunchResult result;
  result.error = error;
  result.detail = std::move(detail);
  return result;
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string description(DesktopLaunchError error) {
  switch (error) {
    case DesktopLaunchError::notInstalled:
      return "That application is not installed on this computer.";
    case DesktopLaunchError::spawnFailed:
      return "The application could not be started.";
  }
  return "The application could not be started.";
}

void reapInBackground(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

DesktopLaunchResult launchDesktopApplication(const DesktopApplication& application,
                                             const DesktopEnvironment& environment,
                                             const ChildReaper& reap) {
  if (application.arguments.empty() || application.program.empty()) {
    return failure(DesktopLaunchError::notInstalled);
  }
  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::string folder = isFolder(application.workingDirectory) ? application.workingDirectory
                       : isFolder(environment.home)           ? environment.home
                                                              : std::string("/");
  posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());

  // A terminal program runs inside the desktop's terminal, as its command,
  // named by the executable file found for it (the terminal searches no path).
  std::vector<char*> argv;
  for (const auto& argument : application.terminal) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  for (std::size_t i = 0; i < application.arguments.size(); ++i) {
    const std::string& argument =
        i == 0 && !application.terminal.empty() ? application.program : application.arguments[i];
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::string& program =
      application.terminal.empty() ? application.program : application.terminal.front();
  pid_t pid = -1;
  int status =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (status != 0) return failure(DesktopLaunchError::spawnFailed, std::strerror(status));
  if (reap) reap(pid);
  DesktopLaunchResult result;
  result.pid = pid;
  return result;
}

DesktopLaunchResult launchDesktopID(std::string_view id, const DesktopEnvironment& environment,
                                    const ChildReaper& reap) {
  std::string fullID(id);
  if (fullID.size() < 8 || fullID.compare(fullID.size() - 8, 8, ".desktop") != 0) {
    fullID += ".desktop";
  }
  auto path = findDesktopEntry(fullID, environment);
  if (!path) return failure(DesktopLaunchError::notInstalled);
  auto application = readDesktopApplication(*path, fullID, environment);
  if (!application) return failure(DesktopLaunchError::notInstalled);
  return launchDesktopApplication(*application, environment, reap);
}

}  // namespace kiv
