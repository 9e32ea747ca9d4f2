#pragma once

// Starts desktop applications: the entry's Exec line split into literal
// arguments (DesktopExec.h) and run by spawnChild (ChildSpawn.h), never through
// a shell, so nothing in the entry can add a second command, a redirection or an
// expansion.
//
// The child gets its own session (it outlives us and our terminal), default
// signal dispositions and an empty signal mask, standard input from /dev/null,
// our standard output and error, no other descriptor of ours, our environment,
// and as working folder the entry's Path when that is a folder, else the home
// folder. A child is reaped when it ends so that it never lingers as a zombie:
// the caller's ChildReaper takes it over (the program's is a LoopChildReaper,
// which waits for it on the main loop, with no thread).
//
// An entry with Terminal=true starts the desktop's terminal with the program as
// its command ("x-terminal-emulator -e /usr/bin/htop"); entries that need one
// where there is none are not read as applications (DesktopApplications.h).
//
// Success means the program was executed: posix_spawn reports a failed exec.
// What the program does afterwards (quits at once, shows an error) is not seen.
//
// Thread: any; the calls block only for the spawn itself.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/DesktopApplications.h"
#include "platform/desktop/DesktopEnvironment.h"

namespace kiv {

enum class DesktopLaunchError {
  notInstalled,  // no entry has that ID, or it is hidden, not shown here or its program is missing
  spawnFailed,   // the program could not be started
};
std::string description(DesktopLaunchError error);

struct DesktopLaunchResult {
  std::optional<DesktopLaunchError> error;
  pid_t pid = -1;      // the child, when started
  std::string detail;  // the system's reason for a spawn failure; never shown to the user
  bool ok() const { return !error; }
};

// Receives every started child's process id and must make sure it is waited for.
using ChildReaper = std::function<void(pid_t)>;

// Starts an application already read (a catalog record confirmed on disk).
DesktopLaunchResult launchDesktopApplication(const DesktopApplication& application,
                                             const DesktopEnvironment& environment,
                                             const ChildReaper& reap);

// Finds the entry for a desktop-file ID, reads it and starts it. An ID without
// ".desktop" is looked up with it added ("org.gnome.Calculator" finds
// "org.gnome.Calculator.desktop"), so reverse-domain application names work.
DesktopLaunchResult launchDesktopID(std::string_view id, const DesktopEnvironment& environment,
                                    const ChildReaper& reap);

}  // namespace kiv
