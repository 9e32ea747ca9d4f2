#include "platform/desktop/UrlOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kiv {
namespace {

// Starts `program url`; the child's pid, or -1. The child starts with no signal
// blocked and every disposition at its default, whatever this process blocks
// (the program reads its termination signals from a signalfd).
pid_t spawn(const std::string& program, const std::string& url) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

}  // namespace

UrlOpener::UrlOpener(MainLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)), children_(loop) {}

UrlOpener::~UrlOpener() = default;

void UrlOpener::open(const std::string& url, std::function<void(bool)> done) {
  const pid_t pid = spawn(program_, url);
  if (pid <= 0) {
    loop_.post([done = std::move(done), alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) done(false);
    });
    return;
  }
  children_.adopt(pid, std::move(done));
}

}  // namespace kiv
