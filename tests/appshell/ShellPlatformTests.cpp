#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <filesystem>

#include "app/shell/LoopNotifier.h"
#include "app/shell/SingleInstance.h"

namespace kiv {
namespace {

TEST(QtApplication, QtNeverServesTheDefaultGLibContext) {
  // This binary's application is made as the program's is. A source on the
  // default GLib context (where the accessibility library puts each
  // application's connection) is left to whoever serves that context: not Qt.
  ASSERT_TRUE(QAbstractEventDispatcher::instance());
  bool served = false;
  const guint source = g_idle_add(
      [](gpointer served) {
        *static_cast<bool*>(served) = true;
        return G_SOURCE_REMOVE;
      },
      &served);
  int turns = 0;
  QTimer::singleShot(0, [&] { ++turns; });
  QTimer::singleShot(20, [&] { ++turns; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return turns == 2; }, 5000));
  EXPECT_FALSE(served);
  if (!served) g_source_remove(source);
  EXPECT_FALSE(qEnvironmentVariableIsSet("QT_NO_GLIB")) << "launched programs would inherit it";
}

TEST(LoopNotifier, QtRunsTheLoopsWorkAndTimers) {
  MainLoop loop;
  auto notifier = driveLoopFromQt(loop);
  int posted = 0;
  bool timer = false;
  loop.post([&] { ++posted; });
  auto handle = loop.after(0.02, [&] { timer = true; });
  // From another thread, as a worker hands back its result.
  std::thread([poster = loop.poster(), &posted] { poster.post([&posted] { ++posted; }); }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return posted == 2 && timer; }, 5000));
  notifier.reset();
}

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char pattern[] = "/tmp/pivra-shell.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, ASecondLaunchRaisesTheFirst) {
  TempFolder folder;
  MainLoop loop;
  int raised = 0;
  InstanceClaim first = SingleInstance::claim(loop, folder.path, [&] { ++raised; });
  ASSERT_EQ(first.kind, InstanceClaim::Kind::primary) << first.problem;
  EXPECT_EQ(std::filesystem::status(folder.path / SingleInstance::kLockName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  InstanceClaim second = SingleInstance::claim(loop, folder.path, [] { FAIL(); });
  EXPECT_EQ(second.kind, InstanceClaim::Kind::handedOver) << second.problem;
  EXPECT_FALSE(second.instance);
  EXPECT_TRUE(loop.runUntil([&] { return raised == 1; }, 5));

  // Other datagrams on the socket do nothing.
  const auto socketPath = (folder.path / SingleInstance::kSocketName).string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  for (const char* text : {"raise\n", "rais", "quit", "raiseraiseraiseraise"}) {
    ASSERT_GE(::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address),
              0);
  }
  ::close(fd);
  loop.runUntil([] { return false; }, 0.1);
  EXPECT_EQ(raised, 1);

  // Once the first one ends, the next launch is the one instance.
  first.instance.reset();
  InstanceClaim third = SingleInstance::claim(loop, folder.path, [] {});
  EXPECT_EQ(third.kind, InstanceClaim::Kind::primary) << third.problem;
}

// The first one holds the lock but has not bound its socket yet: the second
// keeps trying while the loop runs, so the first one's socket, bound by a loop
// timer here, takes the message.
TEST(SingleInstance, TheHandoverWaitsOnTheLoopForTheFirstOnesSocket) {
  TempFolder folder;
  MainLoop loop;
  const int lock =
      ::open((folder.path / SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int socketFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder.path / SingleInstance::kSocketName).c_str());
  auto bindLater = loop.after(0.2, [&] {
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  });

  InstanceClaim second = SingleInstance::claim(loop, folder.path, [] { FAIL(); });
  EXPECT_EQ(second.kind, InstanceClaim::Kind::handedOver) << second.problem;
  char data[16];
  EXPECT_EQ(::recv(socketFd, data, sizeof data, MSG_DONTWAIT), 5);
  ::close(socketFd);
  ::close(lock);
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAnOpenFolderRefused) {
  TempFolder folder;
  MainLoop loop;
  // A socket file left by a crash: nobody holds the lock.
  {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder.path / SingleInstance::kSocketName).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  InstanceClaim claim = SingleInstance::claim(loop, folder.path, [] {});
  EXPECT_EQ(claim.kind, InstanceClaim::Kind::primary) << claim.problem;
  claim.instance.reset();
  EXPECT_FALSE(std::filesystem::exists(folder.path / SingleInstance::kSocketName));

  ::chmod(folder.path.c_str(), 0755);
  InstanceClaim open = SingleInstance::claim(loop, folder.path, [] {});
  EXPECT_EQ(open.kind, InstanceClaim::Kind::unguarded);
  EXPECT_FALSE(open.problem.empty());
}

TEST(SingleInstance, TheDefaultFolderIsPrivate) {
  TempFolder folder;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  std::string problem;
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  EXPECT_EQ(SingleInstance::defaultDirectory(problem), folder.path);
  ::chmod(folder.path.c_str(), 0777);
  EXPECT_TRUE(SingleInstance::defaultDirectory(problem).empty());
  EXPECT_FALSE(problem.empty());
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace kiv
