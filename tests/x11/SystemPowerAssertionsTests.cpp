#include "platform/power/SystemPowerAssertions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/net/UniqueFd.h"
#include "platform/power/SdBusCall.h"
#include "tests/support/PrivateBus.h"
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

// A stand-in for the desktop's screen-saver service on the session bus, served
// from a thread of its own while the backend's calls block the test's thread.
class FakeScreenSaver {
 public:
  static constexpr std::uint32_t cookie = 7;

  // False when the bus cannot be reached or the name is taken.
  bool start(const std::string& address) {
    if (address.empty()) return false;
    bus_ = sdbus::connect(address.c_str(), false);
    if (!bus_ ||
        sd_bus_add_object(bus_.get(), nullptr, "/org/freedesktop/ScreenSaver",
                          &FakeScreenSaver::onCall, this) < 0 ||
        sd_bus_request_name(bus_.get(), "org.freedesktop.ScreenSaver", 0) < 0) {
      bus_.reset();
      return false;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        sd_bus_wait(bus_.get(), 20'000);
      }
    });
    return true;
  }
  ~FakeScreenSaver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> inhibits{0};
  std::atomic<int> uninhibits{0};
  std::atomic<std::uint32_t> released{0};

 private:
  static int onCall(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeScreenSaver*>(data);
    if (sd_bus_message_is_method_call(message, "org.freedesktop.ScreenSaver", "Inhibit")) {
      ++self->inhibits;
      return sd_bus_reply_method_return(message, "u", cookie);
    }
    if (sd_bus_message_is_method_call(message, "org.freedesktop.ScreenSaver", "UnInhibit")) {
      std::uint32_t value = 0;
      sd_bus_message_read(message, "u", &value);
      self->released = value;
      ++self->uninhibits;
      return sd_bus_reply_method_return(message, "");
    }
    return 0;
  }

  sdbus::BusPtr bus_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

TEST(SystemPowerAssertions, DisplayAssertionInhibitsTheSessionScreenSaver) {
  // A bus of its own: other tests hold screen-saver inhibitions on the shared one.
  PrivateBus bus;
  FakeScreenSaver service;
  ASSERT_TRUE(service.start(bus.address)) << "no private D-Bus daemon for a stand-in screen saver";
  SystemPowerOptions options;
  options.displayName = ":4095";  // no X server: the session service alone holds it
  options.sessionBusAddress = bus.address;
  PowerAssertionPort port = systemPowerAssertions(options);
  auto id = port.create(std::string(kPreventUserIdleDisplaySleep), "viewing");
  ASSERT_TRUE(id);
  EXPECT_EQ(service.inhibits, 1);
  EXPECT_EQ(service.uninhibits, 0);
  port.release(*id);
  EXPECT_EQ(service.uninhibits, 1);
  EXPECT_EQ(service.released, FakeScreenSaver::cookie);
}

TEST(SystemPowerAssertions, MissingServicesRefuseQuietly) {
  SystemPowerOptions options;
  options.displayName = ":4095";
  options.systemBusAddress = "unix:path=/nonexistent/pivra-system-bus";
  options.sessionBusAddress = "unix:path=/nonexistent/pivra-session-bus";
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
