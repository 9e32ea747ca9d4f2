#pragma once

// A stand-in for systemd-logind on a private bus, on the test's own loop:
// GetSession, Suspend (recording its interactive flag; refused on request), Inhibit (each lock is a
// pipe's write end; the stub watches the read end for the hang-up that says every copy was closed),
// the manager's PrepareForSleep and PrepareForShutdown signals, and one session object with Active,
// State and LockedHint (also at logind's "auto" path). Replies to Inhibit and Suspend can be held
// back and sent later, as a slow logind would; GetSession and GetAll can go unanswered.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "platform/net/UniqueFd.h"

namespace kiv::test {

class LogindStub {
 public:
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

  struct Lock {
    std::string what, who, why, mode;
    bool released = false;
    UniqueFd readEnd;
    MainLoop::Handle watch;
  };

  LogindStub(MainLoop& loop, const std::string& address, bool withSession = true)
      : loop_(loop), withSession_(withSession) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", managerTable, this);
    }
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session",
                                   sessionTable, this);
    }
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/session/auto",
                                   "org.freedesktop.login1.Session", sessionTable, this);
    }
    if (r >= 0) r = sd_bus_add_filter(bus_, nullptr, &LogindStub::filter, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    ready = r >= 0;
    pump();
  }
  ~LogindStub() {
    watch_.cancel();
    for (auto* m : held_) sd_bus_message_unref(m);
    for (auto* m : heldSession_) sd_bus_message_unref(m);
    for (auto& lock : locks) lock->watch.cancel();
    sd_bus_flush_close_unref(bus_);
  }
  LogindStub(const LogindStub&) = delete;
  LogindStub& operator=(const LogindStub&) = delete;

  void emitManager(const char* member, bool value) {
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member,
                       "b", static_cast<int>(value));
    pump();
  }
  void setSession(const char* property, bool value) {
    (std::string(property) == "Active" ? active : lockedHint) = value;
    sd_bus_emit_properties_changed(bus_, kSessionPath, "org.freedesktop.login1.Session", property,
                                   nullptr);
    pump();
  }
  void emitBareLock() {
    sd_bus_emit_signal(bus_, kSessionPath, "org.freedesktop.login1.Session", "Lock", "");
    pump();
  }

  // Sends the replies held back so far, in order (Suspend refused when
  // `refuseSuspend` is set by then).
  void answerHeld() {
    auto held = std::move(held_);
    held_.clear();
    for (auto* m : held) {
      if (sd_bus_message_is_method_call(m, nullptr, "Suspend")) {
        if (refuseSuspend) {
          sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                     "Access denied by policy.");
        } else {
          sd_bus_reply_method_return(m, "");
        }
      } else {
        replyInhibit(m);
      }
      sd_bus_message_unref(m);
    }
    pump();
  }
  std::size_t heldReplies() const { return held_.size(); }
  // Returns once the bus daemon has handled everything sent so far (and so
  // passed the replies on): one round trip to the daemon itself.
  bool sync() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    pump();
    return r >= 0;
  }

  // Held locks of `what` not yet released.
  int held(const std::string& what) const {
    int count = 0;
    for (const auto& lock : locks) count += lock->what == what && !lock->released;
    return count;
  }

  bool ready = false;
  bool active = true;
  bool lockedHint = false;
  std::string state = "active";
  // Suspend: refused with AccessDenied when set; each call's interactive flag.
  bool refuseSuspend = false;
  // While set, Inhibit and Suspend are answered only by `answerHeld`.
  bool holdReplies = false;
  int lockedHintReads = 0;
  // GetSession and the session's GetAll as they come; while a member is
  // listed in `silent`, its calls get no answer at all (a logind too slow).
  int getSessionCalls = 0;
  int getAllCalls = 0;
  std::vector<std::string> silent;
  // While set, GetSession is answered only by `answerSessionCalls` (late).
  bool holdSessionCalls = false;
  void answerSessionCalls() {
    for (auto* m : heldSession_) {
      sd_bus_reply_method_return(m, "o", kSessionPath);
      sd_bus_message_unref(m);
    }
    heldSession_.clear();
    pump();
  }
  std::vector<bool> suspendCalls;
  std::vector<std::unique_ptr<Lock>> locks;

 private:
  void pump() {
    if (!bus_) return;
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

  static int filter(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindStub*>(data);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const std::string member = sd_bus_message_get_member(m);
    if (member == "GetSession") {
      ++self->getSessionCalls;
    } else if (member == "GetAll") {
      ++self->getAllCalls;
    } else {
      return 0;
    }
    for (const auto& name : self->silent) {
      if (name == member) return 1;  // taken, never answered
    }
    if (member == "GetSession" && self->holdSessionCalls) {
      self->heldSession_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    return 0;
  }
  static int getSession(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<LogindStub*>(data);
    if (!self->withSession_) {
      return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID",
                              "Caller does not belong to any known session.");
    }
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int suspend(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<LogindStub*>(data);
    int interactive = 0;
    const int r = sd_bus_message_read(m, "b", &interactive);
    if (r < 0) return r;
    self->suspendCalls.push_back(interactive != 0);
    if (self->holdReplies) {
      self->held_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    if (self->refuseSuspend) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                              "Access denied by policy.");
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int inhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindStub*>(data);
    if (self->holdReplies) {
      self->held_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    return self->replyInhibit(m);
  }
  int replyInhibit(sd_bus_message* m) {
    auto* self = this;
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    auto lock = std::make_unique<Lock>();
    lock->what = what;
    lock->who = who;
    lock->why = why;
    lock->mode = mode;
    lock->readEnd = UniqueFd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    r = sd_bus_reply_method_return(m, "h", writeEnd.get());
    Lock* raw = lock.get();
    lock->watch = self->loop_.watch(fds[0], EPOLLIN, [raw](std::uint32_t events) {
      if (events & (EPOLLHUP | EPOLLERR)) {
        raw->released = true;
        raw->watch.cancel();
      }
    });
    self->locks.push_back(std::move(lock));
    return r;
  }
  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                      void* data, sd_bus_error*) {
    auto* self = static_cast<LogindStub*>(data);
    const std::string key = name;
    if (key == "LockedHint") ++self->lockedHintReads;
    if (key == "State") return sd_bus_message_append(reply, "s", self->state.c_str());
    return sd_bus_message_append(
        reply, "b", static_cast<int>(key == "Active" ? self->active : self->lockedHint));
  }

  static constexpr sd_bus_vtable managerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", &LogindStub::getSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &LogindStub::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Suspend", "b", "", &LogindStub::suspend, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable sessionTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Active", "b", &LogindStub::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("State", "s", &LogindStub::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("LockedHint", "b", &LogindStub::property, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_SIGNAL("Lock", "", 0),
      SD_BUS_VTABLE_END};

  MainLoop& loop_;
  bool withSession_;
  std::vector<sd_bus_message*> held_;
  std::vector<sd_bus_message*> heldSession_;
  sd_bus* bus_ = nullptr;
  MainLoop::Handle watch_;
};

}  // namespace kiv::test
