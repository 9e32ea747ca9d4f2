#include "platform/desktop/UrlOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kiv {
namespace {

// Starts `program url`; the child's pid, or -1.
pid_t spawn(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

UrlOpener::UrlOpener(MainLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)), children_(loop) {}

UrlOpener::~UrlOpener() {
  *alive_ = false;
}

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
