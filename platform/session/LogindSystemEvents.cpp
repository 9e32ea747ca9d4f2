#include "platform/session/LogindSystemEvents.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/net/UniqueFd.h"
#include "platform/power/LoopBus.h"

namespace kiv {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// A call's own time-out (a loop timer, so that it keeps the loop's clock).
constexpr const char* kTimedOut = "org.freedesktop.DBus.Error.Timeout";
// The longest wait for one of logind's first answers.
constexpr double kLongestFirstWait = 30;

// No answer came in time (ours, or sd-bus's own time-out).
bool unanswered(const std::string& error) {
  return error == kTimedOut || error == "org.freedesktop.DBus.Error.NoReply";
}

struct BusClose {
  // Waiting to send is only safe on a connection that is up: flushing one that
  // is still being authenticated waits for sd-bus's own 90 s time-out when the
  // bus never answers.
  void operator()(sd_bus* bus) const {
    if (sd_bus_is_ready(bus) > 0) {
      sd_bus_flush_close_unref(bus);
    } else {
      sd_bus_close_unref(bus);
    }
  }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::shared_ptr<sd_bus_message>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

struct LogindSystemEvents::State {
  State(MainLoop& loop, Options options) : loop(loop), options(std::move(options)) {}

  struct Pending {
    State* state = nullptr;
    std::uint64_t id = 0;
    std::function<void(MessagePtr, std::string)> done;
    SlotPtr slot;
    MainLoop::Handle deadline;
  };
  // One sleep's holds share this; the last one gone lets the computer sleep.
  struct SleepHold {
    std::weak_ptr<LogindSystemEvents> owner;
    std::uint64_t sleep = 0;
    ~SleepHold() {
      if (auto self = owner.lock()) self->state_->sleepReleased(sleep);
    }
  };

  MainLoop& loop;
  Options options;
  std::weak_ptr<LogindSystemEvents> self;
  Stage stage = Stage::starting;
  BusPtr bus;
  MainLoop::Handle watch;
  MainLoop::Handle timer;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::uint64_t nextCall = 1;
  SlotPtr managerMatch;
  SlotPtr sessionMatch;
  std::string logindOwner;  // logind's unique connection name
  std::string sessionPath;
  bool active = true;
  std::string sessionState = "active";
  bool locked = false;
  UniqueFd sleepLock;
  UniqueFd shutdownLock;
  std::uint64_t sleepCount = 0;
  bool asleep = false;                    // willSleep told, didWake not yet
  bool wakeSignalled = false;             // PrepareForSleep(false) came, didWake not yet
  std::shared_ptr<SleepHold> collecting;  // set while willSleep is delivered

  // ---- Bus plumbing ----
  void process() {
    if (!bus) return;
    for (;;) {
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        fail("the bus connection broke");
        return;
      }
      if (r == 0) break;
    }
    rearm();
  }

  void rearm() {
    if (!bus) return;
    const int events = sd_bus_get_events(bus.get());
    if (watch) watch.setEvents(events > 0 ? static_cast<std::uint32_t>(events) : 0u);
    std::uint64_t deadline = 0;
    timer.cancel();
    if (sd_bus_get_timeout(bus.get(), &deadline) > 0 && deadline != UINT64_MAX) {
      const std::uint64_t now = monotonicMicroseconds();
      const double seconds = deadline > now ? static_cast<double>(deadline - now) / 1e6 : 0;
      auto weak = self;
      timer = loop.after(seconds, [weak] {
        if (auto owner = weak.lock()) owner->state_->process();
      });
    }
  }

  void fail(const std::string& why) {
    if (stage == Stage::unavailable) return;
    const bool wasRunning = stage == Stage::running;
    stage = Stage::unavailable;
    watch.cancel();
    timer.cancel();
    managerMatch.reset();
    sessionMatch.reset();
    pending.clear();
    // The bus itself is closed later, never inside its own processing.
    auto weak = self;
    loop.post([weak, why, wasRunning] {
      auto owner = weak.lock();
      if (!owner) return;
      owner->state_->bus.reset();
      // A sleep whose wake has not been told yet: the loop runs again, so the
      // computer is awake, and no PrepareForSleep(false) can come any more.
      // Judged now, not when the bus broke: a wake's reply posted before the
      // break has told it by now.
      owner->state_->deliverWake();
      auto report = owner->onUnavailable;
      if (report) {
        report(wasRunning
                   ? "System events: " + why + "; sleep, lock and session are no longer followed"
                   : "System events: " + why + "; sleep, lock and session are not followed");
      }
    });
  }

  // `timeoutSeconds` 0: the options' time-out. At the time-out the call is
  // dropped and `done` gets null with kTimedOut.
  void call(const char* path, const char* interface, const char* member,
            const std::function<int(sd_bus_message*)>& append,
            std::function<void(MessagePtr, std::string)> done, double timeoutSeconds = 0) {
    if (!bus || stage == Stage::unavailable) return;
    const double timeout = timeoutSeconds > 0 ? timeoutSeconds : options.timeoutSeconds;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, kLogind, path, interface, member);
    std::unique_ptr<sd_bus_message, MessageUnref> message(raw);
    if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
    if (r >= 0 && append) r = append(raw);
    auto entry = std::make_unique<Pending>();
    entry->state = this;
    entry->id = nextCall++;
    entry->done = std::move(done);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      // sd-bus's own time-out, on the real clock, only backs up the loop timer.
      r = sd_bus_call_async(bus.get(), &slot, raw, &State::onReply, entry.get(),
                            static_cast<std::uint64_t>((2 * timeout + 1) * 1e6));
    }
    if (r < 0) {
      // Reported like an error reply, from the loop.
      auto weak = self;
      auto finish = std::move(entry->done);
      loop.post([weak, finish, member = std::string(member)] {
        if (auto owner = weak.lock()) finish(nullptr, "cannot call " + member);
      });
      return;
    }
    entry->slot.reset(slot);
    auto weak = self;
    entry->deadline = loop.after(timeout, [weak, id = entry->id] {
      auto owner = weak.lock();
      if (!owner) return;
      auto& calls = owner->state_->pending;
      auto found = calls.find(id);
      if (found == calls.end()) return;
      auto finish = std::move(found->second->done);
      calls.erase(found);  // unrefs the slot: a late reply is dropped
      if (finish) finish(nullptr, kTimedOut);
    });
    pending[entry->id] = std::move(entry);
    rearm();
  }

  static int onReply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* entry = static_cast<Pending*>(data);
    State* state = entry->state;
    auto found = state->pending.find(entry->id);
    if (found == state->pending.end()) return 0;
    auto done = std::move(found->second->done);
    MessagePtr message;
    std::string error;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(reply);
      error = e && e->name ? e->name : "error";
    } else {
      message.reset(sd_bus_message_ref(reply), MessageUnref{});
    }
    // sd-bus holds its own reference to the slot while this callback runs.
    state->pending.erase(found);
    auto weak = state->self;
    state->loop.post([weak, done = std::move(done), message, error] {
      if (auto owner = weak.lock()) done(message, error);
    });
    return 0;
  }

  // ---- Start ----
  void begin() {
    sd_bus* raw = nullptr;
    const std::string address = LoopBus::systemAddress(options.busAddress);
    int r = sd_bus_new(&raw);
    if (r >= 0) bus.reset(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) {
      fail("no system bus");
      return;
    }
    auto weak = self;
    watch = loop.watch(sd_bus_get_fd(raw), EPOLLIN, [weak](std::uint32_t) {
      if (auto owner = weak.lock()) owner->state_->process();
    });
    askSession();
    process();
  }

  // logind's first answers (the session, then its state) are asked for again,
  // each time waiting twice as long (at most kLongestFirstWait), until they
  // come: a logind slow at login would otherwise leave the session unfollowed
  // for the whole run. An answer that says no (no logind, no session) ends it.
  static double longerWait(double timeout) { return std::min(2 * timeout, kLongestFirstWait); }

  // Calls `member` until logind answers, as above; `done` gets the answer or
  // the refusal.
  void askUntilAnswered(std::string path, const char* interface, const char* member,
                        std::function<int(sd_bus_message*)> append,
                        std::function<void(MessagePtr, std::string)> done, double timeout) {
    call(
        path.c_str(), interface, member, append,
        [this, path, interface, member, append, done, timeout](MessagePtr reply,
                                                               std::string error) {
          if (!reply && unanswered(error)) {
            askUntilAnswered(path, interface, member, append, done, longerWait(timeout));
            return;
          }
          done(std::move(reply), std::move(error));
        },
        timeout);
  }

  void askSession() {
    askUntilAnswered(
        kManagerPath, kManager, "GetSession",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "auto"); },
        [this](MessagePtr reply, std::string error) { gotSession(reply, error); },
        options.timeoutSeconds);
  }

  void askSessionState() {
    askUntilAnswered(
        sessionPath, "org.freedesktop.DBus.Properties", "GetAll",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kSession); },
        [this](MessagePtr properties, std::string problem) {
          if (!properties) {
            fail("the session's state is unreadable (" + problem + ")");
            return;
          }
          // What differs from the assumed start (active, unlocked) is told too.
          if (stage == Stage::starting) stage = Stage::running;
          readProperties(properties.get());
        },
        options.timeoutSeconds);
  }

  void gotSession(const MessagePtr& reply, const std::string& error) {
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
      fail(error.empty() ? "logind gave no session" : "no logind session (" + error + ")");
      return;
    }
    sessionPath = path;
    const char* sender = sd_bus_message_get_sender(reply.get());
    logindOwner = sender ? sender : "";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(bus.get(), &slot, nullptr, kManagerPath, kManager, nullptr,
                                  &State::onManagerSignal, nullptr, this) >= 0) {
      managerMatch.reset(slot);
    }
    slot = nullptr;
    if (sd_bus_match_signal_async(bus.get(), &slot, nullptr, sessionPath.c_str(),
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  &State::onSessionSignal, nullptr, this) >= 0) {
      sessionMatch.reset(slot);
    }
    askSessionState();
    inhibit("sleep", options.sleepWhy, [this](UniqueFd fd) { sleepLock = std::move(fd); });
    inhibit("shutdown", options.shutdownWhy, [this](UniqueFd fd) { shutdownLock = std::move(fd); });
  }

  void inhibit(const char* what, const std::string& why, std::function<void(UniqueFd)> done) {
    const std::string who = options.who;
    call(
        kManagerPath, kManager, "Inhibit",
        [what, who, why](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssss", what, who.c_str(), why.c_str(), "delay");
        },
        [done](MessagePtr reply, std::string) {
          int borrowed = -1;
          if (!reply || sd_bus_message_read(reply.get(), "h", &borrowed) < 0 || borrowed < 0) {
            done(UniqueFd());
            return;
          }
          // The message owns its descriptor; keep a copy of our own.
          done(UniqueFd(::fcntl(borrowed, F_DUPFD_CLOEXEC, 3)));
        });
  }

  // ---- Signals ----
  bool fromLogind(sd_bus_message* message) const {
    const char* sender = sd_bus_message_get_sender(message);
    return sender && !logindOwner.empty() && logindOwner == sender;
  }

  static int onManagerSignal(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* state = static_cast<State*>(data);
    if (!state->fromLogind(message)) return 0;
    const char* member = sd_bus_message_get_member(message);
    int flag = 0;
    if (!member || sd_bus_message_read(message, "b", &flag) < 0) return 0;
    const std::string name = member;
    auto weak = state->self;
    state->loop.post([weak, name, on = flag != 0] {
      auto owner = weak.lock();
      if (!owner) return;
      if (name == "PrepareForSleep") owner->state_->prepareForSleep(on);
      if (name == "PrepareForShutdown") owner->state_->prepareForShutdown(on);
    });
    return 0;
  }

  static int onSessionSignal(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* state = static_cast<State*>(data);
    if (!state->fromLogind(message)) return 0;
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface ||
        std::string(interface) != kSession) {
      return 0;
    }
    state->readProperties(message);
    return 0;
  }

  // Reads an a{sv} of session properties and posts the changes.
  void readProperties(sd_bus_message* message) {
    std::optional<bool> newActive, newLocked;
    std::optional<std::string> newState;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(message, "s", &key) < 0 || !key) return;
      const std::string name = key;
      const char* contents = nullptr;
      char type = 0;
      sd_bus_message_peek_type(message, &type, &contents);
      int flag = 0;
      const char* text = nullptr;
      if ((name == "Active" || name == "LockedHint") && contents && std::string(contents) == "b") {
        if (sd_bus_message_read(message, "v", "b", &flag) < 0) return;
        (name == "Active" ? newActive : newLocked) = flag != 0;
      } else if (name == "State" && contents && std::string(contents) == "s") {
        if (sd_bus_message_read(message, "v", "s", &text) < 0) return;
        newState = text ? text : "";
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return;
      }
      if (sd_bus_message_exit_container(message) < 0) return;
    }
    sd_bus_message_exit_container(message);

    if (newState) sessionState = *newState;
    std::optional<Event> activeEvent, lockEvent;
    if (newActive && *newActive != active) {
      active = *newActive;
      activeEvent = active ? Event::sessionDidBecomeActive : Event::sessionDidResignActive;
      // logind signals no change of State: read it again ("closing" counts).
      if (!newState) rereadState();
    }
    if (newLocked && *newLocked != locked) {
      locked = *newLocked;
      lockEvent = locked ? Event::screenLocked : Event::screenUnlocked;
    }
    for (const auto& event : {activeEvent, lockEvent}) {
      if (!event) continue;
      auto weak = self;
      loop.post([weak, e = *event] {
        if (auto owner = weak.lock()) owner->state_->deliver(e);
      });
    }
  }

  void deliver(Event event) {
    auto owner = self.lock();
    auto handler = owner ? owner->onEvent : nullptr;
    if (handler) handler(event);
  }

  void prepareForSleep(bool going) {
    if (going) {
      asleep = true;
      const std::uint64_t sleep = ++sleepCount;
      auto hold = std::make_shared<SleepHold>();
      hold->owner = self;
      hold->sleep = sleep;
      collecting = hold;
      auto owner = self.lock();
      deliver(Event::willSleep);
      // The handler may have dropped us: `owner` keeps the state alive here.
      collecting.reset();
      hold.reset();  // with no hold taken, the lock closes now
      return;
    }
    // Awake again: a hold still open belongs to the past sleep.
    ++sleepCount;
    wakeSignalled = true;
    sleepLock.reset();
    auto weak = self;
    // The wake is told once the lock is back, refused or timed out, or the bus
    // broke (fail): whatever happens to the call, didWake comes.
    inhibit("sleep", options.sleepWhy, [weak](UniqueFd fd) {
      auto owner = weak.lock();
      if (!owner) return;
      owner->state_->sleepLock = std::move(fd);
      owner->state_->deliverWake();
    });
    process();
  }

  // didWake, once per sleep; a wake with no sleep told before is told as well.
  // Does nothing when no wake is owed (it was told already).
  void deliverWake() {
    if (!asleep && !wakeSignalled) return;
    asleep = false;
    wakeSignalled = false;
    deliver(Event::didWake);
  }

  void rereadState() {
    auto weak = self;
    call(
        sessionPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kSession, "State"); },
        [weak](MessagePtr reply, std::string) {
          auto owner = weak.lock();
          const char* text = nullptr;
          if (!owner || !reply || sd_bus_message_read(reply.get(), "v", "s", &text) < 0 || !text) {
            return;
          }
          owner->state_->sessionState = text;
        });
  }

  void sleepReleased(std::uint64_t sleep) {
    if (sleep == sleepCount) sleepLock.reset();
  }

  void prepareForShutdown(bool going) {
    if (going) {
      auto owner = self.lock();
      deliver(Event::willPowerOff);
      shutdownLock.reset();
      return;
    }
    if (!shutdownLock) {
      inhibit("shutdown", options.shutdownWhy,
              [this](UniqueFd fd) { shutdownLock = std::move(fd); });
      process();
    }
  }
};

std::shared_ptr<LogindSystemEvents> LogindSystemEvents::make(MainLoop& loop, Options options) {
  std::shared_ptr<LogindSystemEvents> events(new LogindSystemEvents(loop, std::move(options)));
  events->state_->self = events;
  events->start();
  return events;
}

LogindSystemEvents::LogindSystemEvents(MainLoop& loop, Options options)
    : state_(std::make_unique<State>(loop, std::move(options))) {}

LogindSystemEvents::~LogindSystemEvents() {
  state_->watch.cancel();
  state_->timer.cancel();
  state_->managerMatch.reset();
  state_->sessionMatch.reset();
  state_->pending.clear();
  state_->bus.reset();
}

void LogindSystemEvents::start() {
  state_->begin();
}

std::function<void()> LogindSystemEvents::holdSleep() {
  if (!state_->collecting) return [] {};
  auto once = std::make_shared<std::shared_ptr<State::SleepHold>>(state_->collecting);
  return [once] { once->reset(); };
}

LogindSystemEvents::Stage LogindSystemEvents::stage() const {
  return state_->stage;
}
bool LogindSystemEvents::holdsSleepInhibitor() const {
  return static_cast<bool>(state_->sleepLock);
}
bool LogindSystemEvents::holdsShutdownInhibitor() const {
  return static_cast<bool>(state_->shutdownLock);
}
std::optional<bool> LogindSystemEvents::sessionOnConsole() const {
  if (state_->stage != Stage::running) return std::nullopt;
  // Active signals its changes; State does not, and is read again with each
  // Active change, so only its "closing" is trusted here.
  return state_->active && state_->sessionState != "closing";
}
bool LogindSystemEvents::screenLocked() const {
  return state_->stage == Stage::running && state_->locked;
}

}  // namespace kiv
