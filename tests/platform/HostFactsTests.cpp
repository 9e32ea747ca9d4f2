// Facts about the computer: os-release parsing and the system line of the
// report, the computer's name (a hostnamed stand-in on a private bus, and a
// wedged bus), and the network path verdict with the real
// rtnetlink socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/netif/NetlinkPathMonitor.h"
#include "platform/system/HostFacts.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WedgedBus.h"

namespace kiv {
namespace {

// One text carries the shapes a value can take: double quoted, single quoted, bare, with escaped
// quotes, and with blanks and a carriage return around it. A key that is absent gives nullopt, not
// an empty string.
TEST(HostFacts, OsReleaseValuesAndTheSystemLine) {
  const std::string text =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "ID=debian\n"
      "QUOTED='single quoted'\n"
      "ESCAPED=\"say \\\"hi\\\"\"\n"
      "  SPACED = plain  \r\n";
  EXPECT_EQ(osReleaseValue(text, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseValue(text, "ID"), "debian");
  EXPECT_EQ(osReleaseValue(text, "QUOTED"), "single quoted");
  EXPECT_EQ(osReleaseValue(text, "ESCAPED"), "say \"hi\"");
  EXPECT_EQ(osReleaseValue(text, "SPACED"), "plain");
  // The key asked for must match exactly: blanks around a key in the text are dropped, as for
  // SPACED, but a blank in the question is not.
  EXPECT_EQ(osReleaseValue(text, "NAME "), std::nullopt);
  EXPECT_EQ(osReleaseValue(text, "VERSION_ID"), std::nullopt);
  EXPECT_EQ(osReleaseValue("", "ID"), std::nullopt);

  EXPECT_EQ(systemVersionText("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64");
  EXPECT_EQ(systemVersionText(std::nullopt, "6.1.0"), "Linux 6.1.0");
  // An empty name counts as a missing one, so no stray comma comes before "Linux".
  EXPECT_EQ(systemVersionText("", std::nullopt), "Linux");
  EXPECT_TRUE(runningSystemVersionText().find("Linux") != std::string::npos);
}

// hostnamed on a private bus, on the test's loop: it holds every question
// until `answer` (as a hostnamed that the bus must first start).
class HostnamedStandIn {
 public:
  // Each step runs only if the one before it worked, so `ready` stands for the whole chain. The
  // filter goes in before the name is requested, so that no question sent to the name can arrive
  // while nothing is there to hold it.
  HostnamedStandIn(MainLoop& loop, const std::string& address) : loop_(loop) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_filter(bus_, nullptr, &HostnamedStandIn::filter, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.hostname1", 0);
    ready = r >= 0;
    pump();
  }
  // The watch goes first because its callback uses this object and the bus's descriptor. The held
  // messages are released before the connection is closed.
  ~HostnamedStandIn() {
    watch_.cancel();
    for (auto* m : held_) sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus_);
  }
  // Replies to each held question with a string inside a variant, the form a property Get returns,
  // and drops the reference taken in `filter`. The closing `pump` sends what is queued and renews
  // the watched events.
  void answer(const std::string& pretty) {
    for (auto* m : held_) {
      sd_bus_reply_method_return(m, "v", "s", pretty.c_str());
      sd_bus_message_unref(m);
    }
    held_.clear();
    pump();
  }
  std::size_t questions() const { return held_.size(); }
  bool ready = false;

 private:
  // Returning 0 passes a message on to sd-bus's usual handling; returning 1 claims it. A held
  // question must be claimed, or sd-bus would itself answer the call with an error.
  static int filter(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<HostnamedStandIn*>(data);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return 0;
    const char *interface = nullptr, *name = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &name) < 0 ||
        std::string(name) != "PrettyHostname") {
      return 0;
    }
    // sd-bus drops its own reference after dispatch, so the message needs one more to live until
    // `answer` or the destructor.
    self->held_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  // Works through all that is pending, then watches for what the connection needs next. The events
  // are asked for anew each time, since unsent output adds POLLOUT and a drained queue removes it.
  void pump() {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    const int events = sd_bus_get_events(bus_);
    const std::uint32_t wanted = ((events & POLLIN) ? std::uint32_t{EPOLLIN} : 0u) |
                                 ((events & POLLOUT) ? std::uint32_t{EPOLLOUT} : 0u);
    if (!watch_) {
      watch_ = loop_.watch(sd_bus_get_fd(bus_), wanted, [this](std::uint32_t) { pump(); });
    } else {
      watch_.setEvents(wanted);
    }
  }
  MainLoop& loop_;
  sd_bus* bus_ = nullptr;
  MainLoop::Handle watch_;
  std::vector<sd_bus_message*> held_;
};

// The kernel's name at once; the name the user gave once hostnamed answers,
// however late; an empty pretty name leaves the kernel's.
TEST(ComputerName, KernelNameFirstThenThePrettyNameWhenHostnamedAnswers) {
  const auto kernel = kernelHostName();
  ASSERT_TRUE(kernel && !kernel->empty());
  // The empty name is the row where an answer does arrive but must change nothing: `current` stays
  // the kernel's and `onChange` is not called.
  for (const std::string pretty : {"Ada's Laptop", ""}) {
    SCOPED_TRACE(pretty);
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    MainLoop loop(MainLoop::Mode::virtualTime);
    HostnamedStandIn hostnamed(loop, bus.address);
    ASSERT_TRUE(hostnamed.ready);
    auto name = ComputerName::ask(loop, {.busAddress = bus.address});
    int changes = 0;
    name->onChange = [&] { ++changes; };
    EXPECT_EQ(name->current(), kernel);
    // The question must be held before the clock moves, so that the 20 seconds pass while an
    // answer is outstanding.
    ASSERT_TRUE(loop.runUntil([&] { return hostnamed.questions() == 1; }, 5));
    loop.advance(20);  // slow, but within the wait
    loop.runUntilIdle();
    EXPECT_FALSE(name->settled());
    EXPECT_EQ(name->current(), kernel);
    hostnamed.answer(pretty);
    ASSERT_TRUE(loop.runUntil([&] { return name->settled(); }, 5));
    EXPECT_EQ(name->current(), pretty.empty() ? kernel : pretty);
    EXPECT_EQ(changes, pretty.empty() ? 0 : 1);
  }
}

// A system bus that takes the connection and never answers (wedged): the ask
// returns at once with the kernel's name, and the loop's timers keep their time.
TEST(ComputerName, AWedgedBusLeavesTheKernelNameAndTheLoopRunning) {
  WedgedBus wedged;
  ASSERT_TRUE(wedged.ready);

  MainLoop loop;
  const auto started = std::chrono::steady_clock::now();
  // The 0.3 s limit is longer than the 0.05 s timer below, so the timer has to fire while the
  // question is still open; a loop blocked on the bus would fail that order.
  auto name = ComputerName::ask(loop, {.busAddress = wedged.address(), .timeoutSeconds = 0.3});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the ask waited for the bus";
  EXPECT_EQ(name->current(), kernelHostName());
  bool fired = false;
  auto timer = loop.after(0.05, [&] { fired = true; });
  ASSERT_TRUE(loop.runUntil([&] { return fired; }, 10));
  EXPECT_FALSE(name->settled());
  // No answer ever comes, so only the time limit can settle the name, and it settles on the
  // kernel's.
  ASSERT_TRUE(loop.runUntil([&] { return name->settled(); }, 10));
  EXPECT_EQ(name->current(), kernelHostName());
}

TEST(NetlinkPathMonitor, VerdictAndFirstReport) {
  using Family = InterfaceAddress::Family;
  // Each row pairs an address list with its verdict. One interface that is up, has a link, is not
  // loopback and has an address is enough, even with only a link-local IPv6 address; the last row
  // shows that loopback beside it does no harm.
  const std::vector<std::pair<std::vector<InterfaceAddress>, bool>> rows = {
      {{}, false},
      {{{"lo", true, true, Family::ipv4, "127.0.0.1"}}, false},
      {{{"eth0", false, false, Family::ipv4, "192.168.1.2"}}, false},
      {{{"eth0", true, false, Family::none, std::nullopt}}, false},
      {{{"eth0", true, false, Family::ipv6, "fe80::1%eth0"}}, true},
      // Up without a link (no cable, no association): no path.
      {{{"eth0", true, false, Family::ipv4, "192.168.1.2", false}}, false},
      {{{"lo", true, true, Family::ipv4, "127.0.0.1"},
        {"wlan0", true, false, Family::ipv4, "10.0.0.2"}},
       true},
  };
  for (const auto& [addresses, satisfied] : rows) {
    EXPECT_EQ(NetlinkPathMonitor::isSatisfied(addresses), satisfied);
  }

  MainLoop loop;
  // The lister below captures this by reference, so the test can change what the monitor would
  // see, and the verdict does not depend on the machine's own interfaces.
  std::vector<InterfaceAddress> listed = {{"eth0", true, false, Family::ipv4, "192.168.1.2"}};
  NetworkInterfaces interfaces{[&] { return std::optional(listed); }, [] { return std::nullopt; },
                               nullptr};
  auto opened = NetlinkPathMonitor::open(loop, interfaces);
  // The error text is read only when the assertion fails; on success the variant holds the
  // monitor, and std::get for the string would throw.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<NetlinkPathMonitor>>(opened))
      << std::get<std::string>(opened);
  auto& monitor = *std::get<std::unique_ptr<NetlinkPathMonitor>>(opened);
  std::vector<bool> verdicts;
  monitor.start([&](bool) { ADD_FAILURE() << "replaced by the second start"; });
  monitor.start([&](bool satisfied) { verdicts.push_back(satisfied); });
  // The first verdict comes from the loop, so a caller can finish its own set-up after `start`
  // before the callback runs.
  EXPECT_TRUE(verdicts.empty()) << "never inside start";
  ASSERT_TRUE(loop.runUntil([&] { return !verdicts.empty(); }, 5));
  EXPECT_EQ(verdicts, std::vector<bool>{true});
  monitor.cancel();
  // An empty list would turn the verdict to false, so a report still delivered after `cancel`
  // would show up as a second entry.
  listed.clear();
  loop.runUntilIdle();
  EXPECT_EQ(verdicts.size(), 1u);
}

}  // namespace
}  // namespace kiv
