// The journal side of the system log: entries in the journal's native protocol,
// and a journal that stops reading never holds up the caller.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/log/JournalWriter.h"
#include "platform/log/SystemLog.h"
#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

// A datagram socket standing in for journald's, bound in a scratch folder.
struct FakeJournal {
  std::string folder;
  std::string path;
  int fd = -1;
  FakeJournal() {
    char templ[] = "/tmp/pivra-journal.XXXXXX";
    folder = ::mkdtemp(templ);
    path = folder + "/socket";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~FakeJournal() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
  std::optional<std::string> receive() {
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
};

TEST(JournalWriter, EncodesFieldsInTheNativeProtocol) {
  EXPECT_EQ(JournalWriter::encode({{"MESSAGE", "hello"}, {"PRIORITY", "5"}}),
            "MESSAGE=hello\nPRIORITY=5\n");
  // A value with a newline goes with its length (64-bit little-endian) instead.
  EXPECT_EQ(JournalWriter::encode({{"MESSAGE", "a\nb"}}),
            std::string("MESSAGE\n\x03\0\0\0\0\0\0\0a\nb\n", 20));
}

TEST(JournalWriter, AJournalThatStopsReadingDropsEntriesAndNeverBlocks) {
  FakeJournal journal;
  MainLoop loop(MainLoop::Mode::virtualTime);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SystemLog log(&loop, devNull, 4096, journal.path);
  LogPort port = log.port();
  port.journal({"dev.tarnwick.kiv", "stream-metrics", LogLevel::notice, "kiv-metrics role=mac"});
  auto first = journal.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "MESSAGE=kiv-metrics role=mac\nPRIORITY=5\nSUBSYSTEM=dev.tarnwick.kiv\n"
            "CATEGORY=stream-metrics\n");

  // Nobody reads any more: the socket's queue fills, and later entries are dropped
  // at once (a blocking send would hang this test here).
  const std::string line(2000, 'x');
  for (int i = 0; i < 5000 && log.droppedJournalEntries() == 0; ++i) {
    port.journal({"dev.tarnwick.kiv", "stream-metrics", LogLevel::notice, line});
  }
  EXPECT_GT(log.droppedJournalEntries(), 0u);
  // Entries flow again once the journal reads.
  while (journal.receive()) {
  }
  const auto dropped = log.droppedJournalEntries();
  port.journal({"dev.tarnwick.kiv", "stream-metrics", LogLevel::error, "again"});
  EXPECT_EQ(log.droppedJournalEntries(), dropped);
  EXPECT_TRUE(journal.receive());
  ::close(devNull);
}

TEST(JournalWriter, AMissingJournalDropsTheEntry) {
  JournalWriter writer("/tmp/pivra-no-such-journal/socket");
  EXPECT_EQ(writer.send({{"MESSAGE", "nobody listens"}}), JournalWriter::Outcome::noJournal);
  EXPECT_EQ(writer.droppedEntries(), 1u);
}

// What a pipe received so far, without waiting.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(JournalWriter, WithoutAJournalEntriesGoToStandardError) {
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  MainLoop loop(MainLoop::Mode::virtualTime);
  {
    // No journal: a socket path with nothing behind it, and a socket file nobody reads.
    FakeJournal closed;
    ::close(closed.fd);
    closed.fd = -1;
    for (const std::string& path :
         {std::string("/tmp/pivra-no-such-journal/socket"), closed.path}) {
      SCOPED_TRACE(path);
      SystemLog log(&loop, devNull, 4096, path, errors[1]);
      Logger bonjour(log.port(), "dev.tarnwick.kiv", "bonjour");
      bonjour.log(LogLevel::notice, "Bonjour is unavailable:\nno Avahi daemon.");
      // A line printed to standard output anyway is not repeated.
      Logger metrics(log.port(), "dev.tarnwick.kiv", "stream-metrics");
      metrics.logAndPrint(LogLevel::notice, "kiv-metrics role=mac");
      loop.runUntilIdle();
      EXPECT_EQ(drain(errors[0]),
                "pivra-companion (bonjour, notice): Bonjour is unavailable: no Avahi daemon.\n");
    }
  }
  {
    // With a journal, standard error stays quiet.
    FakeJournal journal;
    SystemLog log(&loop, devNull, 4096, journal.path, errors[1]);
    Logger(log.port(), "dev.tarnwick.kiv", "session").log(LogLevel::error, "Port in use.");
    loop.runUntilIdle();
    EXPECT_TRUE(journal.receive());
    EXPECT_EQ(drain(errors[0]), "");
  }
  ::close(devNull);
  ::close(errors[0]);
  ::close(errors[1]);
}

}  // namespace
}  // namespace kiv
