/*
 * Turns a launch request into spawn attributes, an ordered list of descriptor and folder actions
 * and a null-ended argv, then makes one spawn call. The result carries either the child's pid with
 * error 0, or pid -1 with an error number. Nothing is kept between calls, and nothing here waits
 * for the child.
 */
#include "platform/desktop/ChildSpawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace kiv {
namespace {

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

SpawnedChild spawnChild(const ChildSpawn& spawn) {
  SpawnedChild child;
  if (spawn.program.empty() || spawn.arguments.empty()) {
    child.error = ENOENT;
    return child;
  }
  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  // The set can be refilled because the call above copied it. Both sets take effect only through
  // the flags below.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spawn.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attributes, flags);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spawn.discardOutput) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Actions run in the order they were added, so descriptors 0 to 2 are settled before 3 and up
  // are closed.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (!spawn.workingFolder.empty()) {
    // The folder changes before the exec, so a relative program path holding a '/' is resolved
    // from the new folder.
    posix_spawn_file_actions_addchdir_np(&setup.actions, spawn.workingFolder.c_str());
  }

  std::vector<char*> argv;
  argv.reserve(spawn.arguments.size() + 1);
  for (const auto& argument : spawn.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = spawn.searchPath ? ::posix_spawnp : ::posix_spawn;
  child.error = start(&child.pid, spawn.program.c_str(), &setup.actions, &setup.attributes,
                      argv.data(), environ);
  // After a failed spawn the pid's content is unspecified.
  if (child.error != 0) child.pid = -1;
  return child;
}

}  // namespace kiv
