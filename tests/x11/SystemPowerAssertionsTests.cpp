// The Linux power assertions against real services: the X server's screen
// saver, and stand-ins for logind (system bus) and the desktop's inhibit
// services (session bus) on private buses, served by the test's own loop so
// they can answer late while the loop goes on.

#include "platform/power/SystemPowerAssertions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/net/UniqueFd.h"
#include "platform/x11/X11Connection.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/X11TestServer.h"
#include "tests/systemevents/LogindStub.h"

// Xlib last: its macros must not meet the headers above.
#include <X11/Xlib.h>

namespace kiv {
namespace {

// Runs a command and returns its standard output, or absent when it failed.
std::optional<std::string> commandOutput(const std::string& command) {
  // The deleter closes the pipe on any exit that leaves it owned, such as an exception from
  // append. The command's own error text is dropped, so a missing tool shows up just as an absent
  // result.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"),
                                             &pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    output.append(buffer.data(), n);
  }
  // release() hands the pipe over first, or the deleter would close it a second time. pclose waits
  // for the command and returns its status; the shell's 127 for an unknown command is non-zero and
  // so gives no value, even if some output was read.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return output;
}

// The desktop's inhibit services on a session bus, on the test's loop:
// GNOME's session manager, the freedesktop power management and screen saver
// services. Each Inhibit gets the next cookie; replies can be held back.
class DesktopServices {
 public:
  struct Inhibit {
    // The interface the call came in on, not the bus name: the power-management service is reached
    // as org.freedesktop.PowerManagement but recorded here as
    // org.freedesktop.PowerManagement.Inhibit.
    std::string service;
    std::string application;
    std::string reason;
    std::uint32_t flags = 0;  // GNOME's
    std::uint32_t cookie = 0;
  };

  // Each step runs only while r is not negative, so the first failure skips the rest and leaves
  // ready false. The bus-client flag makes sd-bus introduce itself to the daemon, without which no
  // name can be owned. The objects are added before the names are requested, so a caller that
  // finds a name also finds its object.
  DesktopServices(MainLoop& loop, const std::string& address,
                  std::vector<std::string> services = {"org.gnome.SessionManager",
                                                       "org.freedesktop.PowerManagement",
                                                       "org.freedesktop.ScreenSaver"})
      : loop_(loop) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    for (const char* path :
         {"/org/gnome/SessionManager", "/org/freedesktop/PowerManagement/Inhibit",
          "/org/freedesktop/ScreenSaver"}) {
      if (r >= 0) r = sd_bus_add_object(bus_, nullptr, path, &DesktopServices::onCall, this);
    }
    for (const auto& name : services) {
      if (r >= 0) r = sd_bus_request_name(bus_, name.c_str(), 0);
    }
    ready = r >= 0;
    pump();
  }
  ~DesktopServices() {
    // The watch goes first: its callback uses bus_ and the descriptor that is closed below. Held
    // calls are dropped unanswered, giving back the reference onCall took.
    watch_.cancel();
    for (auto* m : held_) sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus_);
  }

  // Answers in order of arrival, and the cookies are handed out here rather than when the calls
  // came in. The list is moved out first, so heldReplies() is 0 from then on. The closing pump
  // sends the queued replies and updates the events the watch waits for.
  void answerHeld() {
    auto held = std::move(held_);
    held_.clear();
    for (auto* m : held) {
      reply(m);
      sd_bus_message_unref(m);
    }
    pump();
  }
  std::size_t heldReplies() const { return held_.size(); }

  bool ready = false;
  bool holdReplies = false;
  std::vector<Inhibit> inhibits;
  std::vector<std::pair<std::string, std::uint32_t>> released;  // interface, cookie

 private:
  void pump() {
    // One call handles at most one message, and several may already sit in sd-bus's own buffer
    // where the descriptor no longer shows them as readable, so it is repeated until nothing is
    // left.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    // Asked again after each round, because sd-bus wants write readiness just while output is
    // queued. Its poll flags have the same values as epoll's for reading and writing, hence the
    // plain cast.
    const int events = sd_bus_get_events(bus_);
    if (!watch_) {
      watch_ = loop_.watch(sd_bus_get_fd(bus_), static_cast<std::uint32_t>(events),
                           [this](std::uint32_t) { pump(); });
    } else {
      watch_.setEvents(static_cast<std::uint32_t>(events));
    }
  }
  // Reads the arguments by interface, records them and answers with the cookie. The strings read
  // point into the message, so they are copied into the record before the message can go.
  void reply(sd_bus_message* m) {
    Inhibit inhibit;
    inhibit.service = sd_bus_message_get_interface(m);
    const char *application = nullptr, *reason = nullptr;
    if (inhibit.service == "org.gnome.SessionManager") {
      std::uint32_t window = 0;
      sd_bus_message_read(m, "susu", &application, &window, &reason, &inhibit.flags);
    } else {
      sd_bus_message_read(m, "ss", &application, &reason);
    }
    inhibit.application = application ? application : "";
    inhibit.reason = reason ? reason : "";
    inhibit.cookie = ++lastCookie_;
    inhibits.push_back(inhibit);
    sd_bus_reply_method_return(m, "u", inhibit.cookie);
  }
  // One handler serves all three object paths and goes by the method name alone. Returning 1 marks
  // the call as handled; 0 lets sd-bus answer an unknown method with its own error.
  static int onCall(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<DesktopServices*>(data);
    const std::string member = sd_bus_message_get_member(m);
    if (member == "Inhibit") {
      if (self->holdReplies) {
        // sd-bus drops its reference once the handler returns, so a call kept for later needs one
        // of its own; answerHeld or the destructor gives it back.
        self->held_.push_back(sd_bus_message_ref(m));
      } else {
        self->reply(m);
      }
      return 1;
    }
    // GNOME's session manager spells the method Uninhibit, the freedesktop services UnInhibit.
    if (member == "Uninhibit" || member == "UnInhibit") {
      std::uint32_t cookie = 0;
      sd_bus_message_read(m, "u", &cookie);
      self->released.emplace_back(sd_bus_message_get_interface(m), cookie);
      if (sd_bus_message_get_expect_reply(m)) sd_bus_reply_method_return(m, "");
      return 1;
    }
    return 0;
  }

  MainLoop& loop_;
  sd_bus* bus_ = nullptr;
  MainLoop::Handle watch_;
  std::vector<sd_bus_message*> held_;
  // One counter for all the services: the first cookie is 41, the next 42. No two requests share
  // one, so a release sent to the wrong service with another's cookie shows up in the comparison.
  std::uint32_t lastCookie_ = 40;
};

struct PowerFixture {
  PowerFixture() {
    if (systemBus.address.empty() || sessionBus.address.empty()) return;
    logind = std::make_unique<test::LogindStub>(loop, systemBus.address);
    desktop = std::make_unique<DesktopServices>(loop, sessionBus.address);
    // No X connection: the buses alone.
    options.systemBusAddress = systemBus.address;
    options.sessionBusAddress = sessionBus.address;
    // Longer than the 10 s a single wait below may take, so a reply held back on purpose is not
    // mistaken for a service that timed out.
    options.busTimeout = std::chrono::seconds(20);
  }
  bool ready() const { return logind && logind->ready && desktop && desktop->ready; }

  // Creates, checking that a loop timer fires on time while the services
  // have not answered yet; then lets them answer.
  std::optional<std::uint32_t> createAnsweredLate(PowerAssertionPort& port, std::string_view type,
                                                  std::size_t desktopQuestions) {
    logind->holdReplies = true;
    desktop->holdReplies = true;
    bool answered = false;
    std::optional<std::uint32_t> id;
    port.create(std::string(type), "sharing", [&](std::optional<std::uint32_t> got) {
      answered = true;
      id = got;
    });
    EXPECT_FALSE(answered) << "answered inside the call";
    bool fired = false;
    auto timer = loop.after(0.05, [&] { fired = true; });
    const std::size_t logindQuestions = type == kPreventUserIdleSystemSleep ? 1 : 0;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          return fired && logind->heldReplies() == logindQuestions &&
                 desktop->heldReplies() == desktopQuestions;
        },
        10));
    EXPECT_FALSE(answered) << "answered before the services did";
    logind->holdReplies = false;
    desktop->holdReplies = false;
    logind->answerHeld();
    desktop->answerHeld();
    EXPECT_TRUE(loop.runUntil([&] { return answered; }, 10));
    return id;
  }

  PrivateBus systemBus;
  PrivateBus sessionBus;
  MainLoop loop;
  std::unique_ptr<test::LogindStub> logind;
  std::unique_ptr<DesktopServices> desktop;
  SystemPowerOptions options;
};

// The two desktop questions are those to GNOME's session manager and the power-management service;
// the screen saver is offered on the bus too but must not be asked.
TEST(SystemPowerAssertions, SystemSleepTakesLogindAndTheDesktopsInhibitsWithoutWaiting) {
  PowerFixture f;
  ASSERT_TRUE(f.ready()) << "no private D-Bus daemons for the stand-ins";
  PowerAssertionPort port = systemPowerAssertions(f.loop, f.options);
  const auto id = f.createAnsweredLate(port, kPreventUserIdleSystemSleep, 2);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);
  ASSERT_EQ(f.logind->locks.size(), 1u);
  EXPECT_EQ(f.logind->locks[0]->what, "idle");
  EXPECT_EQ(f.logind->locks[0]->mode, "block");
  EXPECT_EQ(f.logind->locks[0]->why, "sharing");
  ASSERT_EQ(f.desktop->inhibits.size(), 2u);
  std::map<std::string, DesktopServices::Inhibit> asked;
  for (const auto& inhibit : f.desktop->inhibits) asked[inhibit.service] = inhibit;
  ASSERT_TRUE(asked.contains("org.gnome.SessionManager"));
  ASSERT_TRUE(asked.contains("org.freedesktop.PowerManagement.Inhibit"));
  EXPECT_EQ(asked["org.gnome.SessionManager"].flags, 4u);  // suspend
  EXPECT_EQ(asked["org.gnome.SessionManager"].reason, "sharing");
  EXPECT_EQ(asked["org.freedesktop.PowerManagement.Inhibit"].reason, "sharing");

  port.release(*id);
  port.release(*id);  // a second release is ignored
  ASSERT_TRUE(f.loop.runUntil(
      [&] { return f.logind->held("idle") == 0 && f.desktop->released.size() == 2; }, 10));
  std::map<std::string, std::uint32_t> released(f.desktop->released.begin(),
                                                f.desktop->released.end());
  EXPECT_EQ(released["org.gnome.SessionManager"], asked["org.gnome.SessionManager"].cookie);
  EXPECT_EQ(released["org.freedesktop.PowerManagement.Inhibit"],
            asked["org.freedesktop.PowerManagement.Inhibit"].cookie);
}

TEST(SystemPowerAssertions, DisplaySleepInhibitsTheSessionScreenSaverWithoutWaiting) {
  PowerFixture f;
  ASSERT_TRUE(f.ready()) << "no private D-Bus daemons for the stand-ins";
  PowerAssertionPort port = systemPowerAssertions(f.loop, f.options);
  const auto id = f.createAnsweredLate(port, kPreventUserIdleDisplaySleep, 1);
  ASSERT_TRUE(id);
  ASSERT_EQ(f.desktop->inhibits.size(), 1u);
  EXPECT_EQ(f.desktop->inhibits[0].service, "org.freedesktop.ScreenSaver");
  EXPECT_TRUE(f.logind->locks.empty());
  port.release(*id);
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.desktop->released.empty(); }, 10));
  EXPECT_EQ(f.desktop->released[0], std::make_pair(std::string("org.freedesktop.ScreenSaver"),
                                                   f.desktop->inhibits[0].cookie));
}

// A desktop without GNOME's or the power-management service (the bus has no
// such name, and nothing is started for it): logind's lock alone holds it.
TEST(SystemPowerAssertions, OnlyTheServicesThatRunAreAsked) {
  PrivateBus systemBus, sessionBus;
  ASSERT_FALSE(systemBus.address.empty() || sessionBus.address.empty());
  MainLoop loop;
  test::LogindStub logind(loop, systemBus.address);
  ASSERT_TRUE(logind.ready);
  SystemPowerOptions options;
  options.systemBusAddress = systemBus.address;
  options.sessionBusAddress = sessionBus.address;
  PowerAssertionPort port = systemPowerAssertions(loop, options);
  // The outer optional tells whether the callback has run, the inner one whether an id was
  // granted: a refusal is an outer value holding an empty inner one.
  std::optional<std::optional<std::uint32_t>> answer;
  port.create(std::string(kPreventUserIdleSystemSleep), "sharing",
              [&](std::optional<std::uint32_t> id) { answer = id; });
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 10));
  ASSERT_TRUE(*answer);
  EXPECT_EQ(logind.held("idle"), 1);
  port = {};  // the last copy gone releases what is held
  EXPECT_TRUE(loop.runUntil([&] { return logind.held("idle") == 0; }, 10));
}

TEST(SystemPowerAssertions, MissingServicesRefuseQuietlyAndLater) {
  MainLoop loop;
  SystemPowerOptions options;
  options.systemBusAddress = "unix:path=/nonexistent/pivra-system-bus";
  options.sessionBusAddress = "unix:path=/nonexistent/pivra-session-bus";
  PowerAssertionPort port = systemPowerAssertions(loop, options);
  for (const char* type :
       {"PreventUserIdleSystemSleep", "PreventUserIdleDisplaySleep", "PreventSomethingElse"}) {
    SCOPED_TRACE(type);
    std::optional<std::optional<std::uint32_t>> answer;
    port.create(type, "unknown", [&](std::optional<std::uint32_t> id) { answer = id; });
    EXPECT_FALSE(answer) << "answered inside the call";
    ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 5));
    EXPECT_FALSE(*answer);
  }
}

// A bus that accepts the connection and never answers: the loop goes on, and
// the answer (refused) comes at the call's time-out.
TEST(SystemPowerAssertions, SilentBusAnswersAtTheTimeOut) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pivra-silent-bus-" + std::to_string(getpid())))
          .string();
  // Nothing here calls accept: the kernel completes a connect once the socket listens, so a client
  // gets connected, sends its greeting and hears nothing back.
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  MainLoop loop;
  SystemPowerOptions options;
  options.systemBusAddress = "unix:path=" + path;
  options.sessionBusAddress = "unix:path=" + path;
  options.busTimeout = std::chrono::milliseconds(300);
  PowerAssertionPort port = systemPowerAssertions(loop, options);
  std::optional<std::optional<std::uint32_t>> answer;
  port.create(std::string(kPreventUserIdleSystemSleep), "sharing",
              [&](std::optional<std::uint32_t> id) { answer = id; });
  bool fired = false;
  // The timer at 50 ms falls well before the 300 ms limit, so when it has fired the answer must
  // still be outstanding.
  auto timer = loop.after(0.05, [&] { fired = true; });
  ASSERT_TRUE(loop.runUntil([&] { return fired; }, 10));
  EXPECT_FALSE(answer);
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 10));
  EXPECT_FALSE(*answer);
  port = {};
  loop.runUntil([] { return false; }, 0.05);
  unlink(path.c_str());
}

// The descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor is listed too; it adds the same one to each count, so comparing
  // two counts still holds.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Each display assertion suspends the screen saver on the program's own
// connection: no connection (no descriptor) of its own per assertion.
TEST(SystemPowerAssertions, DisplayAssertionSuspendsTheScreenSaverOnTheGivenConnection) {
  SKIP_WITHOUT_X_SERVER();
  auto opened = X11Connection::open();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
  MainLoop loop;
  SystemPowerOptions options;
  // No session bus can be reached, so an id granted here has to come from the screen saver of the
  // X connection.
  options.sessionBusAddress = "unix:path=/nonexistent/pivra-session-bus";
  options.screenSaverConnection = &connection;
  PowerAssertionPort port = systemPowerAssertions(loop, options);
  std::vector<std::optional<std::uint32_t>> answers;
  const auto ask = [&] {
    port.create(std::string(kPreventUserIdleDisplaySleep), "viewing",
                [&](std::optional<std::uint32_t> id) { answers.push_back(id); });
  };
  ask();  // the first asks the server whether it can suspend at all
  ASSERT_TRUE(loop.runUntil([&] { return answers.size() == 1; }, 10));
  ASSERT_TRUE(answers[0]) << "no screen-saver suspension on this server";
  // Counted after the first answer, so anything opened once for the whole port is already in the
  // baseline.
  const std::size_t descriptors = openDescriptors();
  ask();
  ASSERT_TRUE(loop.runUntil([&] { return answers.size() == 2; }, 10));
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(openDescriptors(), descriptors) << "a connection of its own";
  EXPECT_EQ(connection.errorCount(), 0u);
  EXPECT_NE(*answers[0], 0u);
  EXPECT_NE(*answers[0], *answers[1]);
  port.release(*answers[0]);
  port.release(*answers[0]);  // a second release is ignored
  port.release(*answers[1]);
  // Requests to the server are buffered and their errors arrive later; the round trip brings in
  // any error the releases caused before it is counted.
  XSync(connection.display(), False);
  EXPECT_EQ(connection.errorCount(), 0u);
  EXPECT_FALSE(connection.lost());
}

TEST(SystemPowerAssertions, LogindListsTheIdleInhibitorUntilReleased) {
  if (!commandOutput("systemd-inhibit --list --no-pager")) {
    GTEST_SKIP() << "logind does not answer on the system bus (systemd-inhibit --list failed)";
  }
  const std::string reason = "pivra-test-" + std::to_string(getpid());
  MainLoop loop;
  PowerAssertionPort port = systemPowerAssertions(loop);
  std::optional<std::optional<std::uint32_t>> answer;
  port.create(std::string(kPreventUserIdleSystemSleep), reason,
              [&](std::optional<std::uint32_t> id) { answer = id; });
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 10));
  ASSERT_TRUE(*answer) << "logind refused the idle inhibitor";
  auto listed = commandOutput("systemd-inhibit --list --no-pager");
  ASSERT_TRUE(listed);
  const auto line = listed->find(reason);
  ASSERT_NE(line, std::string::npos) << *listed;
  // Cuts from the start of the row that holds the reason. On the very first line rfind finds
  // nothing and gives npos, and npos + 1 wraps to 0, the start of the text.
  const std::string row = listed->substr(listed->rfind('\n', line) + 1, 200);
  EXPECT_NE(row.find("idle"), std::string::npos) << row;
  EXPECT_EQ(row.find("sleep"), std::string::npos) << row;

  port.release(**answer);
  // The loop is not run between the release and this listing, so the lock has to be gone when
  // release returns.
  listed = commandOutput("systemd-inhibit --list --no-pager");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(reason), std::string::npos) << *listed;
}

}  // namespace
}  // namespace kiv
