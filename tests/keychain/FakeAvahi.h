/*
 * Claims the Avahi bus name on a connection of its own, logs the Avahi method calls that arrive
 * and answers them from public fields a test may change at any time. The loop's watch on the bus
 * descriptor drives rearm, which has sd-bus process its messages; each one passes through filter,
 * which logs first and replies after. The emit methods send state changes on demand. Code that
 * queues output has to end in rearm, or the loop may not learn that there is something to write.
 * Check `ready` before relying on the fake.
 */
#pragma once

// Test support for the Avahi backends: a fake Avahi daemon on a private bus that
// answers the calls the advertiser and the host-name lookup make (or, when
// wedged, never answers). It runs on the test's main loop.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "tests/support/PrivateBus.h"

namespace kiv {

// The parts of org.freedesktop.Avahi.Server and .EntryGroup that we use.
class FakeAvahi {
 public:
  struct Added {
    std::string group;
    // -1 stands for every interface, as when a service is published without one.
    std::int32_t interface = 0;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
  };

  // The first failing step skips the rest and leaves `ready` false. The filter goes in before the
  // name is requested, so no call sent to the name can slip past it.
  FakeAvahi(MainLoop& loop, const std::string& address) : loop_(loop) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_filter(bus_, nullptr, &FakeAvahi::filter, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Avahi", 0);
    ready = r >= 0;
    rearm();
  }
  ~FakeAvahi() {
    // The watch goes first: its callback uses this object and the descriptor that closing the bus
    // takes away.
    watch_.cancel();
    sd_bus_flush_close_unref(bus_);
  }
  FakeAvahi(const FakeAvahi&) = delete;
  FakeAvahi& operator=(const FakeAvahi&) = delete;

  // Sends the signal only: GetState keeps answering `state`, so set that field too if the two must
  // agree.
  void emitServerState(std::int32_t state) {
    sd_bus_emit_signal(bus_, "/", "org.freedesktop.Avahi.Server", "StateChanged", "is", state, "");
    rearm();
  }
  void emitGroupState(const std::string& group, std::int32_t state) {
    sd_bus_emit_signal(bus_, group.c_str(), "org.freedesktop.Avahi.EntryGroup", "StateChanged",
                       "is", state, "");
    rearm();
  }
  bool called(const std::string& member) const {
    for (const auto& call : calls) {
      if (call == member) return true;
    }
    return false;
  }

  bool ready = false;
  bool wedged = false;  // reads calls and never answers them
  std::int32_t state = 2;
  std::string hostName = "studio";
  std::set<std::string> taken;  // names whose AddService collides
  std::vector<std::string> calls;
  std::set<std::string> callers;  // unique bus names of the callers
  // Accepted services only, oldest first. Reset and Free remove nothing, so back() is the latest.
  std::vector<Added> added;
  std::vector<std::string> groups;

 private:
  static int filter(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeAvahi*>(userdata);
    std::uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    const char* interface = sd_bus_message_get_interface(m);
    if (type != SD_BUS_MESSAGE_METHOD_CALL || !interface ||
        std::strncmp(interface, "org.freedesktop.Avahi.", 22) != 0) {
      return 0;
    }
    const std::string member = sd_bus_message_get_member(m);
    const std::string path = sd_bus_message_get_path(m);
    self->calls.push_back(member);
    if (const char* sender = sd_bus_message_get_sender(m)) self->callers.insert(sender);
    // Returning 1 claims the call without a reply; with 0, sd-bus would answer it with an error of
    // its own.
    if (self->wedged) return 1;
    if (member == "GetState") return sd_bus_reply_method_return(m, "i", self->state);
    if (member == "GetHostName") return sd_bus_reply_method_return(m, "s", self->hostName.c_str());
    if (member == "EntryGroupNew") {
      self->groups.push_back("/Client1/EntryGroup" + std::to_string(self->groups.size() + 1));
      return sd_bus_reply_method_return(m, "o", self->groups.back().c_str());
    }
    if (member == "AddService") {
      Added added;
      added.group = path;
      std::int32_t protocol = 0;
      std::uint32_t flags = 0;
      const char *name = nullptr, *serviceType = nullptr, *domain = nullptr, *host = nullptr;
      sd_bus_message_read(m, "iiussssq", &added.interface, &protocol, &flags, &name, &serviceType,
                          &domain, &host, &added.port);
      added.name = name;
      added.type = serviceType;
      // With `taken` holding "Studio", that name gets the error while "Studio #2" is accepted.
      if (self->taken.count(added.name)) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.Avahi.CollisionError",
                                          "Local name collision");
      }
      self->added.push_back(added);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "Commit") {
      // The reply goes out before the signal, so the caller sees Commit succeed before the group
      // is established.
      sd_bus_reply_method_return(m, "");
      self->emitGroupState(path, 2);  // established
      return 1;
    }
    return sd_bus_reply_method_return(m, "");  // Reset, Free
  }

  void rearm() {
    if (!bus_) return;
    // Messages already read (during a synchronous call) wait in sd-bus's queue.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    int events = sd_bus_get_events(bus_);
    // sd-bus reports poll bits and the loop takes epoll bits. Output is watched for only while
    // some is pending.
    std::uint32_t wanted = ((events & POLLIN) ? std::uint32_t{EPOLLIN} : 0u) |
                           ((events & POLLOUT) ? std::uint32_t{EPOLLOUT} : 0u);
    if (!watch_) {
      watch_ = loop_.watch(sd_bus_get_fd(bus_), wanted, [this](std::uint32_t) { rearm(); });
    } else {
      watch_.setEvents(wanted);
    }
  }

  MainLoop& loop_;
  sd_bus* bus_ = nullptr;
  MainLoop::Handle watch_;
};

}  // namespace kiv
