#pragma once

// Starts a program the way every program we launch is started: with
// posix_spawn, never through a shell, so each argument reaches the program as
// it is.
//
// The child starts with no signal blocked and every signal at its default
// disposition, whatever this process blocks or ignores (the program blocks its
// termination signals and reads them from a signalfd), standard input from
// /dev/null, our standard output and error (or /dev/null for both, where what
// it says is not ours to show), no other descriptor of ours, and our
// environment. On request it gets a session of its own and another working
// folder.
//
// Success means the program was executed: posix_spawn reports a failed exec.
// The caller owns the child and must make sure it is waited for
// (LoopChildReaper).
//
// Thread: any; the call blocks only for the spawn itself.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kiv {

struct ChildSpawn {
  // The executable; looked up on PATH when `searchPath` and it holds no '/'.
  std::string program{};
  // The child's argv, its first entry the name the program sees itself under.
  std::vector<std::string> arguments{};
  bool searchPath = false;
  // The child leads a session of its own (it outlives us and our terminal).
  bool newSession = false;
  // The child's working folder; empty: ours.
  std::string workingFolder{};
  // Its standard output and error go to /dev/null instead of ours.
  bool discardOutput = false;
};

struct SpawnedChild {
  pid_t pid = -1;  // the child, when started
  int error = 0;   // posix_spawn's error number when it was not
  bool ok() const { return error == 0 && pid > 0; }
};

SpawnedChild spawnChild(const ChildSpawn& spawn);

}  // namespace kiv
