#pragma once

// The program's one connection to the Avahi daemon: a system-bus connection
// (sd-bus) driven by the main loop, asynchronous from end to end. Both the
// Bonjour advertiser and the local host name of the address listing talk to the
// daemon through it, so a listing refresh costs one call on a connection that
// stays open, not a new connection.
//
// The connection is opened by the first call (or subscription) and opened again
// by the next call after it broke, or after a call timed out before the bus had
// even finished connecting (a bus that does not read). Nothing here waits for the bus: a call
// returns at once, and its completion runs later from the loop, exactly once, with the reply, the
// daemon's error, or, when no answer came within `callTimeoutSeconds` (a daemon or bus that hangs),
// the error "org.freedesktop.DBus.Error.Timeout". Auto-start is off: a missing daemon answers
// "org.freedesktop.DBus.Error.ServiceUnknown" at once.
//
// Thread: the loop thread. Lifetime: owned by shared pointers; must not outlive
// the loop. Completions and signal handlers of an AvahiBus that is gone never run.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/loop/MainLoop.h"

namespace kiv {

class AvahiBus : public std::enable_shared_from_this<AvahiBus> {
 public:
  struct Options {
    // The bus address ("unix:path=..."); the system bus when absent.
    std::optional<std::string> address;
    double callTimeoutSeconds = 5;
  };

  // The reply to a call: the message when it succeeded, the error's D-Bus name and
  // text otherwise.
  struct Reply {
    sd_bus_message* message = nullptr;  // owned by the Reply; valid during the completion
    std::string errorName;
    std::string errorMessage;
    bool ok() const { return message && errorName.empty(); }
    ~Reply();
  };

  static constexpr const char* service = "org.freedesktop.Avahi";
  static constexpr const char* timeoutError = "org.freedesktop.DBus.Error.Timeout";

  static std::shared_ptr<AvahiBus> make(MainLoop& loop, Options options);
  static std::shared_ptr<AvahiBus> make(MainLoop& loop) { return make(loop, Options{}); }
  ~AvahiBus();
  AvahiBus(const AvahiBus&) = delete;
  AvahiBus& operator=(const AvahiBus&) = delete;

  // Calls `member` of `interface` on the daemon's object `path`; `append` adds the
  // arguments to the message (returns a negative errno on failure).
  void call(const std::string& path, const std::string& interface, const std::string& member,
            const std::function<int(sd_bus_message*)>& append,
            std::function<void(const Reply&)> done);

  // Every signal of the daemon's interfaces (org.freedesktop.Avahi.*), and the
  // bus's NameOwnerChanged for the daemon's name (its arguments: name, old owner,
  // new owner): `handler` runs from the loop for each while the returned token
  // lives.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] Subscription subscribe(std::function<void(sd_bus_message*)> handler);

 private:
  struct Pending;
  AvahiBus(MainLoop& loop, Options options);
  bool open();
  void drop(const std::string& why);
  void process();
  void rearm();
  void finish(std::uint64_t id, std::shared_ptr<Reply> reply);
  static int onReply(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);

  MainLoop& loop_;
  Options options_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* avahiMatch_ = nullptr;
  sd_bus_slot* groupMatch_ = nullptr;
  sd_bus_slot* ownerMatch_ = nullptr;
  MainLoop::Handle watch_;
  MainLoop::Handle timer_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextSubscriber_ = 1;
  std::map<std::uint64_t, std::function<void(sd_bus_message*)>> subscribers_;
  bool processing_ = false;
};

}  // namespace kiv
