#include "platform/power/SystemPowerAssertions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/net/UniqueFd.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

// Runs a command and returns its standard output, or absent when it failed.
std::optional<std::string> commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"),
                                             &pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    output.append(buffer.data(), n);
  }
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return output;
}

TEST(SystemPowerAssertions, DisplayAssertionSuspendsTheScreenSaver) {
  SKIP_WITHOUT_X_SERVER();
  PowerAssertionPort port = systemPowerAssertions();
  auto first = port.create(std::string(kPreventUserIdleDisplaySleep), "viewing");
  auto second = port.create(std::string(kPreventUserIdleDisplaySleep), "viewing");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, 0u);
  EXPECT_NE(*first, *second);
  port.release(*first);
  port.release(*first);  // a second release is ignored
  port.release(*second);
}

TEST(SystemPowerAssertions, MissingServicesRefuseQuietly) {
  SystemPowerOptions options;
  options.displayName = ":4095";
  options.systemBusAddress = "unix:path=/nonexistent/pivra-system-bus";
  PowerAssertionPort port = systemPowerAssertions(options);
  EXPECT_FALSE(port.create(std::string(kPreventUserIdleSystemSleep), "sharing"));
  EXPECT_FALSE(port.create(std::string(kPreventUserIdleDisplaySleep), "viewing"));
  EXPECT_FALSE(port.create("PreventSomethingElse", "unknown"));
}

// A bus that accepts the connection and never answers must not hold the loop
// longer than the call's time-out.
TEST(SystemPowerAssertions, SilentBusEndsAtTheTimeOut) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pivra-silent-bus-" + std::to_string(getpid())))
          .string();
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  SystemPowerOptions options;
  options.systemBusAddress = "unix:path=" + path;
  options.busTimeout = std::chrono::milliseconds(50);
  PowerAssertionPort port = systemPowerAssertions(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.create(std::string(kPreventUserIdleSystemSleep), "sharing"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  unlink(path.c_str());
}

TEST(SystemPowerAssertions, LogindListsTheIdleInhibitorUntilReleased) {
  if (!commandOutput("systemd-inhibit --list --no-pager")) {
    GTEST_SKIP() << "logind does not answer on the system bus (systemd-inhibit --list failed)";
  }
  const std::string reason = "pivra-test-" + std::to_string(getpid());
  PowerAssertionPort port = systemPowerAssertions();
  auto id = port.create(std::string(kPreventUserIdleSystemSleep), reason);
  ASSERT_TRUE(id) << "logind refused the idle inhibitor";
  auto listed = commandOutput("systemd-inhibit --list --no-pager");
  ASSERT_TRUE(listed);
  const auto line = listed->find(reason);
  ASSERT_NE(line, std::string::npos) << *listed;
  const std::string row = listed->substr(listed->rfind('\n', line) + 1, 200);
  EXPECT_NE(row.find("idle"), std::string::npos) << row;
  EXPECT_EQ(row.find("sleep"), std::string::npos) << row;

  port.release(*id);
  listed = commandOutput("systemd-inhibit --list --no-pager");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(reason), std::string::npos) << *listed;
}

}  // namespace
}  // namespace kiv
