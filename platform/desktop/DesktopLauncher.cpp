/*
 * Starts an application as a child process, either from a record already read or from a
 * desktop-file ID. The ID route completes the name, finds and reads the entry, and then joins the
 * other route, which builds the argument list, picks a working folder, spawns the child and passes
 * its process id to the reaper. Failures come back in the result instead of being thrown, with
 * system detail only when the spawn itself failed.
 */
#include "platform/desktop/DesktopLauncher.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/desktop/ChildSpawn.h"

namespace kiv {
namespace {

// Only absolute paths count, since a relative one would depend on our own current folder. An empty
// path is refused before front() is called on it.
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

DesktopLaunchResult launchDesktopApplication(const DesktopApplication& application,
                                             const DesktopEnvironment& environment,
                                             const ChildReaper& reap) {
  if (application.arguments.empty() || application.program.empty()) {
    return failure(DesktopLaunchError::notInstalled);
  }
  ChildSpawn spawn;
  spawn.newSession = true;
  // The root folder is the last resort, so the child does not inherit our current folder when
  // neither of the other two exists.
  spawn.workingFolder = isFolder(application.workingDirectory) ? application.workingDirectory
                        : isFolder(environment.home)           ? environment.home
                                                               : std::string("/");
  // A terminal program runs inside the desktop's terminal, as its command,
  // named by the executable file found for it (the terminal searches no path).
  spawn.arguments = application.terminal;
  for (std::size_t i = 0; i < application.arguments.size(); ++i) {
    // Only the first argument is replaced, and only under a terminal; a program started directly
    // keeps the entry's own spelling as its argument zero.
    spawn.arguments.push_back(i == 0 && !application.terminal.empty() ? application.program
                                                                      : application.arguments[i]);
  }
  spawn.program = application.terminal.empty() ? application.program : application.terminal.front();
  const SpawnedChild child = spawnChild(spawn);
  if (!child.ok()) return failure(DesktopLaunchError::spawnFailed, std::strerror(child.error));
  // With an empty reap nobody here waits for the child; the caller still gets the pid in the
  // result.
  if (reap) reap(child.pid);
  DesktopLaunchResult result;
  result.pid = child.pid;
  return result;
}

DesktopLaunchResult launchDesktopID(std::string_view id, const DesktopEnvironment& environment,
                                    const ChildReaper& reap) {
  std::string fullID(id);
  // The length test comes first because size() - 8 would wrap around for a shorter ID and make
  // compare throw.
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
