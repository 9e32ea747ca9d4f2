/*
 * Turns one create into several requests (a logind lock, session-service cookies, an X server
 * suspension) and merges their outcomes into one answer. A Gathering, kept alive by its callbacks,
 * collects the granted parts; when the last request is settled, the Backend files them as one Held
 * under a new identifier. Releasing erases that entry, and the destructors of the parts do the
 * giving back.
 */
#include "platform/power/SystemPowerAssertions.h"

#include <fcntl.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/UniqueFd.h"
#include "platform/power/LoopBus.h"
#include "platform/x11/desktop/X11ScreenSaverSuspension.h"

namespace kiv {
namespace {

// A desktop service's inhibition: its cookie, given back with the service's
// own release method on the connection that took it.
struct Inhibition {
  // Bare pointers are enough because the values below are built from string literals, so a copy
  // kept in a Cookie or a callback stays valid.
  const char* service;
  const char* path;
  const char* interface;
  const char* releaseMethod;
};

constexpr Inhibition kGnomeSession{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                   "org.gnome.SessionManager", "Uninhibit"};
constexpr Inhibition kPowerManagement{"org.freedesktop.PowerManagement",
                                      "/org/freedesktop/PowerManagement/Inhibit",
                                      "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};
constexpr Inhibition kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "UnInhibit"};
// GNOME's inhibit flags: 4 is "suspending the session or computer".
constexpr std::uint32_t kGnomeInhibitSuspend = 4;

// Owns one granted inhibition and sends its release on destruction. Copies are forbidden because
// each would give the same cookie back again. Sharing the bus keeps the connection that took the
// inhibition open for as long as the cookie lives.
struct Cookie {
  Cookie(std::shared_ptr<LoopBus> bus, const Inhibition& inhibition, std::uint32_t value)
      : bus(std::move(bus)), inhibition(inhibition), value(value) {}
  ~Cookie() {
    // The cookie belongs to the connection that took it, so it is not sent over a newer one: to
    // the service that would be a different caller.
    if (!bus || bus->broken()) return;
    // Copied so that the callback does not refer to the object being destroyed.
    const std::uint32_t cookie = value;
    bus->send({inhibition.service, inhibition.path, inhibition.interface, inhibition.releaseMethod,
               [cookie](sd_bus_message* m) { return sd_bus_message_append(m, "u", cookie); }});
  }
  Cookie(const Cookie&) = delete;
  Cookie& operator=(const Cookie&) = delete;
  std::shared_ptr<LoopBus> bus;
  Inhibition inhibition;
  std::uint32_t value;
};

// Whatever parts of one assertion were granted.
struct Held {
  UniqueFd logind;
  std::unique_ptr<X11ScreenSaverSuspension> server;
  std::vector<std::unique_ptr<Cookie>> cookies;
  bool any() const { return logind || server || !cookies.empty(); }
};

struct Backend {
  Backend(MainLoop& loop, SystemPowerOptions options) : loop(loop), options(std::move(options)) {}
  MainLoop& loop;
  SystemPowerOptions options;
  std::shared_ptr<LoopBus> systemBus;
  std::shared_ptr<LoopBus> sessionBus;
  std::map<std::uint32_t, Held> held;
  std::uint32_t lastID = 0;
  std::optional<bool> screenSaverSupported;  // asked of the server once

  std::unique_ptr<X11ScreenSaverSuspension> suspendScreenSaver() {
    X11Connection* connection = options.screenSaverConnection;
    if (!connection) return nullptr;
    if (!screenSaverSupported)
      screenSaverSupported = X11ScreenSaverSuspension::supported(*connection);
    if (!*screenSaverSupported) return nullptr;
    return X11ScreenSaverSuspension::suspend(*connection);
  }

  // The connections, opened again after they broke; null when there is none.
  std::shared_ptr<LoopBus> system() {
    if (!systemBus || systemBus->broken()) {
      systemBus = LoopBus::open(loop, LoopBus::systemAddress(options.systemBusAddress), true);
    }
    return systemBus;
  }
  std::shared_ptr<LoopBus> session() {
    // Cookies taken on a broken bus keep their own reference to it; only later requests use the
    // new connection.
    if (!sessionBus || sessionBus->broken()) {
      sessionBus = LoopBus::open(loop, LoopBus::sessionAddress(options.sessionBusAddress), false);
    }
    return sessionBus;
  }

  // Files the granted parts under the next free identifier. The counter may wrap: after 4294967295
  // comes 0, which is skipped because the port never answers 0, and if 1 is still held the result
  // is 2. Without the second check, emplace would leave the old entry in place and two callers
  // would share an identifier.
  std::uint32_t keep(Held handle) {
    do {
      ++lastID;
    } while (lastID == 0 || held.contains(lastID));
    held.emplace(lastID, std::move(handle));
    return lastID;
  }
};

// One `create`: the parts asked for, answered as they come; the last answer
// (or the end of the asking, when nothing was asked) decides.
struct Gathering {
  // Weak, so requests under way do not keep the backend alive. If the last copy of the port goes
  // meanwhile, late grants are given back and the answer is absent.
  std::weak_ptr<Backend> backend;
  PowerAssertionPort::Created done;
  Held hold;
  int waiting = 1;  // the asking itself counts until it ends

  // Counts one outcome off, granted or not. For system sleep with both buses present, waiting
  // climbs from 1 to 4: logind and two session services on top of the asking itself. The posted
  // end of the asking and the three replies bring it down to 0 in whatever order they come, and
  // the last one answers.
  static void answered(const std::shared_ptr<Gathering>& g) {
    if (--g->waiting > 0) return;
    auto done = std::move(g->done);
    auto backend = g->backend.lock();
    if (!backend || !g->hold.any()) {
      done(std::nullopt);  // what was granted goes with the gathering
      return;
    }
    done(backend->keep(std::move(g->hold)));
  }
};

void askLogind(Backend& backend, const std::shared_ptr<Gathering>& g, const std::string& reason) {
  auto bus = backend.system();
  if (!bus) return;
  // Raised only once there is a bus to ask. Each increment needs its own call to answered from the
  // reply callback, or create would never answer.
  ++g->waiting;
  const std::string who = backend.options.programName;
  bus->call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
             "Inhibit",
             [who, reason](sd_bus_message* m) {
               return sd_bus_message_append(m, "ssss", "idle", who.c_str(), reason.c_str(),
                                            "block");
             },
             backend.options.busTimeout},
            [g](LoopBus::Reply reply, const std::string&) {
              // Stays -1 when the reply is missing or unreadable. The copy made below is numbered
              // 3 or higher, clear of the standard streams, and is closed on exec, so a program
              // started meanwhile cannot keep the lock held after its release.
              int borrowed = -1;
              if (reply && sd_bus_message_read(reply.get(), "h", &borrowed) >= 0 && borrowed >= 0) {
                // The message owns its descriptor; keep a copy of our own.
                g->hold.logind = UniqueFd(::fcntl(borrowed, F_DUPFD_CLOEXEC, 3));
              }
              Gathering::answered(g);
            });
}

// Asks one desktop service for an inhibition. The arguments differ between services, so append
// writes them, while the reply is read as a single cookie in each case.
void askSessionService(Backend& backend, const std::shared_ptr<Gathering>& g,
                       const Inhibition& inhibition, std::function<int(sd_bus_message*)> append) {
  auto bus = backend.session();
  if (!bus) return;
  ++g->waiting;
  bus->call({inhibition.service, inhibition.path, inhibition.interface, "Inhibit",
             std::move(append), backend.options.busTimeout},
            [g, bus, inhibition](LoopBus::Reply reply, const std::string&) {
              std::uint32_t cookie = 0;
              if (reply && sd_bus_message_read(reply.get(), "u", &cookie) >= 0) {
                // Tied to the bus captured when the call was made, since session() may have opened
                // another by now.
                g->hold.cookies.push_back(std::make_unique<Cookie>(bus, inhibition, cookie));
              }
              Gathering::answered(g);
            });
}

}  // namespace

PowerAssertionPort systemPowerAssertions(MainLoop& loop, SystemPowerOptions options) {
  auto backend = std::make_shared<Backend>(loop, std::move(options));
  PowerAssertionPort port;
  port.create = [backend](const std::string& type, const std::string& reason,
                          PowerAssertionPort::Created done) {
    auto g = std::make_shared<Gathering>();
    g->backend = backend;
    g->done = std::move(done);
    const std::string application = backend->options.applicationID;
    const std::string program = backend->options.programName;
    // An unknown type matches neither branch: waiting stays at 1, nothing is held, and the posted
    // step answers absent.
    if (type == kPreventUserIdleSystemSleep) {
      askLogind(*backend, g, reason);
      askSessionService(*backend, g, kGnomeSession, [application, reason](sd_bus_message* m) {
        // The arguments are variadic and must match the signature exactly, hence 0u for the
        // unsigned window identifier, which here means no window.
        return sd_bus_message_append(m, "susu", application.c_str(), 0u, reason.c_str(),
                                     kGnomeInhibitSuspend);
      });
      askSessionService(*backend, g, kPowerManagement, [program, reason](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", program.c_str(), reason.c_str());
      });
    } else if (type == kPreventUserIdleDisplaySleep) {
      // Settled at once without a reply, so it does not raise waiting; a null result simply leaves
      // this part out.
      g->hold.server = backend->suspendScreenSaver();
      askSessionService(*backend, g, kScreenSaver, [program, reason](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", program.c_str(), reason.c_str());
      });
    }
    // The asking ends here; the answer is always later loop work.
    backend->loop.post([g] { Gathering::answered(g); });
  };
  port.release = [backend](std::uint32_t id) { backend->held.erase(id); };
  return port;
}

}  // namespace kiv
