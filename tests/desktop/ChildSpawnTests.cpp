#include "platform/desktop/ChildSpawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

// Descriptor number the parent leaves open (not close-on-exec) across the spawn.
constexpr int kInherited = 57;

// What the child (the shell, $$) reports about itself, one fact a line, into
// the file "$1". Signals 32 and 33 are glibc's own: posix_spawn leaves them
// ignored in the child, and a program's C library sets them up itself.
constexpr const char* kProbe =
    "exec 3>\"$1\"\n"
    "[ -e /proc/$$/fd/57 ] && echo 'fd 57 open' >&3 || echo 'fd 57 closed' >&3\n"
    "echo \"stdin $(readlink /proc/$$/fd/0)\" >&3\n"
    "echo \"stdout $(stat -L -c %d:%i /proc/$$/fd/1)\" >&3\n"
    "echo \"stderr $(stat -L -c %d:%i /proc/$$/fd/2)\" >&3\n"
    "blocked=$(sed -n 's/^SigBlk:\\t//p' /proc/$$/status)\n"
    "ignored=$(sed -n 's/^SigIgn:\\t//p' /proc/$$/status)\n"
    "echo \"blocked $((0x$blocked)) ignored $((0x$ignored & ~0x180000000))\" >&3\n"
    "echo \"session $(cut -d' ' -f6 /proc/$$/stat) pid $$\" >&3\n"
    "echo \"folder $(pwd)\" >&3\n";

std::string identity(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A parent that blocks and ignores signals and holds an inheritable descriptor:
// the child starts clean whatever it is asked for, with our standard output and
// error, in its own session and folder only when asked.
TEST(ChildSpawn, TheChildStartsCleanWithOurOutput) {
  test::DesktopFixture tree;
  const std::string probe = tree.program("probe", kProbe);
  const int held = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::dup2(held, kInherited), kInherited);
  ::close(held);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  struct sigaction ignore {
  }, previousUsr1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &previousUsr1);

  struct Case {
    const char* what;
    bool newSession;
    std::string folder;
    bool discardOutput = false;
  };
  const Case cases[] = {
      {"plain: our session and folder", false, ""},
      {"a session of its own, in another folder", true, tree.root()},
      {"its output discarded", false, "", true},
  };
  const int nullFd = ::open("/dev/null", O_WRONLY);
  const std::string devNull = identity(nullFd);
  ::close(nullFd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = tree.path("facts");
    ChildSpawn spawn{.program = probe,
                     .arguments = {"probe", out},
                     .newSession = c.newSession,
                     .workingFolder = c.folder,
                     .discardOutput = c.discardOutput};
    const SpawnedChild child = spawnChild(spawn);
    ASSERT_TRUE(child.ok()) << child.error;
    const int status = waitFor(child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string pid = std::to_string(child.pid);
    const std::string session = c.newSession ? pid : std::to_string(::getsid(0));
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    EXPECT_EQ(readFile(out),
              "fd 57 closed\n"
              "stdin /dev/null\n"
              "stdout " +
                  (c.discardOutput ? devNull : identity(1)) + "\n" + "stderr " +
                  (c.discardOutput ? devNull : identity(2)) + "\n" +
                  "blocked 0 ignored 0\n"
                  "session " +
                  session + " pid " + pid + "\n" + "folder " +
                  (c.folder.empty() ? std::string(cwd) : c.folder) + "\n");
  }

  sigaction(SIGUSR1, &previousUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(kInherited);
}

TEST(ChildSpawn, SearchesThePathOnlyWhenAsked) {
  const SpawnedChild found =
      spawnChild({.program = "true", .arguments = {"true"}, .searchPath = true});
  ASSERT_TRUE(found.ok()) << found.error;
  const int status = waitFor(found.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const SpawnedChild notSearched = spawnChild({.program = "true", .arguments = {"true"}});
  EXPECT_FALSE(notSearched.ok());
  EXPECT_EQ(notSearched.error, ENOENT);
  EXPECT_EQ(notSearched.pid, -1);
}

}  // namespace
}  // namespace kiv
