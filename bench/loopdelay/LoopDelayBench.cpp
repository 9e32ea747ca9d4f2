// The main loop's worst delay while the program does what used to wait on it,
// ours beside the baseline (the way it was done before: the same work, waited
// for on the loop thread), in one run:
//
//   wedged-bus launch   a system bus that takes the connection and never
//                       answers: the computer's name, logind's system events
//                       and a system-sleep assertion are asked of it
//   phone adopted       the display-sleep assertion a phone's arrival takes,
//                       on the X server at DISPLAY (skipped without one)
//   settings fsync      a setting saved while the disk holds every save for
//                       0.5 s (a delayed store standing for a slow fsync)
//   logind after 2 s    a logind stand-in on a private bus that answers the
//                       session question only after 2 s: the delay, and
//                       whether sleep, lock and session are followed then
//
// A loop timer ticks every 2 ms on the real clock; a scenario's delay is the
// longest gap between two ticks beyond the 2 ms (the work itself runs as loop
// work inside the measured span). Target: 20 ms for ours.
//
// Prints one line per scenario and side, then `ratio loop_delay_<scenario>
// <ours / baseline>` lines (lower is better). PIVRA_BENCH_TRACE=1 also prints
// every gap over 5 ms and when it came.

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/power/SystemPowerAssertions.h"
#include "platform/session/LogindSystemEvents.h"
#include "platform/store/SettingsStore.h"
#include "platform/system/HostFacts.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/desktop/X11ScreenSaverSuspension.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WedgedBus.h"
#include "tests/systemevents/LogindStub.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTick = 0.002;

// Runs `loop` for `seconds` of real time with a 2 ms tick, `work` posted first;
// returns the worst delay in milliseconds.
double worstDelay(MainLoop& loop, double seconds, const std::function<void()>& work) {
  double worst = 0;
  auto last = Clock::now();
  const auto begin = last;
  auto tick = loop.every(kTick, [&] {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - last).count() - kTick;
    if (std::getenv("PIVRA_BENCH_TRACE") && gap > 0.005)
      std::printf("  gap %.2f ms at %.3f s\n", gap * 1000,
                  std::chrono::duration<double>(now - begin).count());
    worst = std::max(worst, gap);
    last = now;
  });
  loop.post(work);
  loop.runUntil([] { return false; }, seconds);
  // The last span, up to now, counts too (a wait that ran to the end).
  worst = std::max(worst, std::chrono::duration<double>(Clock::now() - last).count() - kTick);
  return std::max(0.0, worst) * 1000;
}

struct Row {
  std::string name;
  double ours = 0;
  std::optional<double> baseline;  // none: the baseline cannot be run here
  std::string note;
};

// The computer's name as it was asked before: a connection of its own and a
// call waited for on the calling thread, bounded at 0.5 s. The bound covers
// the whole wait, connecting included: sd-bus's call time-out starts only
// once the connection is up, and a bus that takes the connection and never
// answers would hold the call for sd-bus's 90 s authentication time-out.
std::optional<std::string> baselinePrettyHostName(const std::string& address) {
  constexpr std::uint64_t kBound = 500'000;  // microseconds
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return std::nullopt;
  std::optional<std::string> name;
  sd_bus_message* reply = nullptr;
  const auto answered = [](sd_bus_message* message, void* user, sd_bus_error*) {
    *static_cast<sd_bus_message**>(user) = sd_bus_message_ref(message);
    return 0;
  };
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0 &&
      sd_bus_call_method_async(bus, nullptr, "org.freedesktop.hostname1",
                               "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties",
                               "Get", answered, &reply, "ss", "org.freedesktop.hostname1",
                               "PrettyHostname") >= 0) {
    const auto deadline = Clock::now() + std::chrono::microseconds(kBound);
    while (!reply && Clock::now() < deadline) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;
      if (processed > 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0 || sd_bus_wait(bus, static_cast<std::uint64_t>(left)) < 0) break;
    }
  }
  const char* value = nullptr;
  if (reply && !sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_message_read(reply, "v", "s", &value) >= 0 && value && *value) {
    name = value;
  }
  sd_bus_message_unref(reply);
  sd_bus_close_unref(bus);
  return name;
}

Row wedgedBusLaunch() {
  Row row;
  row.name = "wedged_bus_launch";
  WedgedBus wedged("pivra-bench-wedged-bus");
  SystemPowerOptions power;
  power.systemBusAddress = wedged.address();
  power.sessionBusAddress = "unix:path=/nonexistent/pivra-bench-session-bus";
  {
    MainLoop loop;
    std::shared_ptr<ComputerName> name;
    std::shared_ptr<LogindSystemEvents> events;
    PowerAssertionPort port;
    row.ours = worstDelay(loop, 2.0, [&] {
      name = ComputerName::ask(loop, {.busAddress = wedged.address()});
      events = LogindSystemEvents::make(loop, {.busAddress = wedged.address()});
      port = systemPowerAssertions(loop, power);
      port.create(std::string(kPreventUserIdleSystemSleep), "bench", [](auto) {});
    });
  }
  {
    // Before: the name was read on the loop at launch (the rest was already
    // asynchronous, so only the name is asked here).
    MainLoop loop;
    row.baseline = worstDelay(loop, 0.1, [&wedged] { baselinePrettyHostName(wedged.address()); });
  }
  return row;
}

std::optional<Row> phoneAdopted() {
  auto opened = X11Connection::open();
  auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened);
  if (!connection) return std::nullopt;
  Row row;
  row.name = "phone_adopted";
  constexpr int kPhones = 10;
  {
    MainLoop loop;
    SystemPowerOptions options;
    options.sessionBusAddress = "unix:path=/nonexistent/pivra-bench-session-bus";
    options.screenSaverConnection = connection->get();
    PowerAssertionPort port = systemPowerAssertions(loop, options);
    // The server's support is asked once, with the first phone: count from it.
    row.ours = worstDelay(loop, 0.5, [&] {
      for (int i = 0; i < kPhones; ++i) {
        loop.post([&] {
          port.create(std::string(kPreventUserIdleDisplaySleep), "bench",
                      [&](std::optional<std::uint32_t> id) {
                        if (id) port.release(*id);
                      });
        });
      }
    });
  }
  {
    // Before: a connection of its own for each assertion, opened on the loop.
    MainLoop loop;
    std::vector<std::unique_ptr<X11Connection>> held;
    row.baseline = worstDelay(loop, 0.5, [&] {
      for (int i = 0; i < kPhones; ++i) {
        loop.post([&] {
          auto own = X11Connection::open();
          auto* c = std::get_if<std::unique_ptr<X11Connection>>(&own);
          if (!c) return;
          Display* d = (*c)->display();
          int eventBase = 0, errorBase = 0, major = 0, minor = 0;
          if (!XScreenSaverQueryExtension(d, &eventBase, &errorBase) ||
              !XScreenSaverQueryVersion(d, &major, &minor)) {
            return;
          }
          X11Connection::ErrorTrap trap(**c);
          XScreenSaverSuspend(d, True);
          if (!trap.failed()) held.push_back(std::move(*c));
        });
      }
    });
  }
  return row;
}

Row settingsUnderFsyncDelay() {
  Row row;
  row.name = "settings_fsync";
  char pattern[] = "/tmp/pivra-bench-store-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto delayedStore = [&] {
    SettingsMedium medium;
    const auto path = dir / "settings.json";
    medium.read = []() -> std::optional<std::string> { return std::nullopt; };
    medium.write = [path](const std::string& text) {
      writeFileAtomically(path, text);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the disk's wait
    };
    medium.setAside = [] { return std::string(); };
    return SettingsStore(std::move(medium));
  };
  {
    MainLoop loop;
    SettingsStore store = delayedStore();
    store.saveInBackground(loop.poster());
    row.ours = worstDelay(loop, 1.0, [&] {
      store.set("keepMacAwakeWhileSharing", false);
      store.set("sharing.startAutomatically", true);
    });
  }  // the store's end waits for the last save, outside the loop's measure
  {
    MainLoop loop;
    SettingsStore store = delayedStore();
    row.baseline = worstDelay(loop, 1.2, [&] {
      store.set("keepMacAwakeWhileSharing", false);
      store.set("sharing.startAutomatically", true);
    });
  }
  std::filesystem::remove_all(dir);
  return row;
}

std::optional<Row> logindAfterTwoSeconds() {
  PrivateBus bus;
  if (bus.address.empty()) return std::nullopt;
  Row row;
  row.name = "logind_after_2s";
  MainLoop loop;
  test::LogindStub stub(loop, bus.address);
  if (!stub.ready) return std::nullopt;
  stub.holdSessionCalls = true;
  std::shared_ptr<LogindSystemEvents> events;
  MainLoop::Handle answer;
  row.ours = worstDelay(loop, 4.0, [&] {
    events = LogindSystemEvents::make(loop, {.busAddress = bus.address});
    answer = loop.after(2.0, [&] {
      stub.holdSessionCalls = false;
      stub.answerSessionCalls();
    });
  });
  const bool followed = events->stage() == LogindSystemEvents::Stage::running;
  // Before, the same calls were each given 0.5 s and never asked again: the
  // loop did not wait, but nothing was followed for the whole run.
  row.note = std::string(followed ? "followed: yes" : "followed: NO") +
             " (before: not followed, the first questions never asked again)";
  return row;
}

}  // namespace
}  // namespace kiv

// Arguments: the scenarios to run (default: all), by the names printed.
int main(int argc, char** argv) {
  using namespace kiv;
  const auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == name) return true;
    }
    return false;
  };
  std::vector<Row> rows;
  if (wanted("wedged_bus_launch")) rows.push_back(wedgedBusLaunch());
  if (wanted("phone_adopted")) {
    if (auto row = phoneAdopted()) {
      rows.push_back(*row);
    } else {
      std::printf("phone_adopted: skipped (no X server at DISPLAY)\n");
    }
  }
  if (wanted("settings_fsync")) rows.push_back(settingsUnderFsyncDelay());
  if (wanted("logind_after_2s")) {
    if (auto row = logindAfterTwoSeconds()) {
      rows.push_back(*row);
    } else {
      std::printf("logind_after_2s: skipped (no dbus-daemon)\n");
    }
  }
  bool withinTarget = true;
  for (const Row& row : rows) {
    std::printf("%-18s worst loop delay: ours %8.2f ms, baseline ", row.name.c_str(), row.ours);
    if (row.baseline) {
      std::printf("%8.2f ms", *row.baseline);
    } else {
      std::printf("     n/a");
    }
    std::printf("%s%s\n", row.note.empty() ? "" : "; ", row.note.c_str());
    withinTarget = withinTarget && row.ours <= 20;
  }
  std::printf("target 20 ms: %s\n", withinTarget ? "met" : "MISSED");
  for (const Row& row : rows) {
    if (!row.baseline) continue;
    std::printf("ratio loop_delay_%s %.4f\n", row.name.c_str(),
                *row.baseline > 0 ? row.ours / *row.baseline : 1.0);
  }
  return 0;
}
