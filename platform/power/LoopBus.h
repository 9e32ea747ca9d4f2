#pragma once

// One sd-bus client connection driven by the main loop: method calls are sent
// at once and their replies come back as posted loop work, each bounded by its
// own time-out, so nothing waits on the loop thread. Used by platform/power and
// platform/system (and the tests of their backends).
//
// Life: `open` connects (a local socket: no wait) and authenticates in the
// background. A call's time-out counts from the call, also while the
// connection is still being set up. A connection that breaks answers every outstanding and every
// later call with null; the owner opens a new one when it wants to go on.
// Destruction sends what is queued and closes the connection; outstanding
// calls are answered with null first, from posted work that does nothing once
// their owner is gone.
//
// Thread: the loop thread. Lifetime: shared; must not outlive the loop.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/loop/MainLoop.h"

namespace kiv {

class LoopBus : public std::enable_shared_from_this<LoopBus> {
 public:
  using Reply = std::shared_ptr<sd_bus_message>;
  // The reply, or null on an error reply, a time-out or a broken connection;
  // with null, the error's D-Bus name when there was one.
  using Done = std::function<void(Reply reply, const std::string& error)>;

  struct Call {
    const char* service;
    const char* path;
    const char* interface;
    const char* member;
    // Appends the arguments; empty: none. A negative result fails the call.
    std::function<int(sd_bus_message*)> append;
    std::chrono::microseconds timeout{std::chrono::milliseconds(500)};
    // Lets the bus start the service for this call (a service the bus starts
    // on demand, as hostnamed).
    bool autoStart = false;
  };

  // Null when the address is empty or no connection can be started.
  static std::shared_ptr<LoopBus> open(MainLoop& loop, const std::string& address, bool acceptFds);
  ~LoopBus();
  LoopBus(const LoopBus&) = delete;
  LoopBus& operator=(const LoopBus&) = delete;

  // Sends `call` (without auto-starting its service unless it says so); `done` runs once, later,
  // from posted loop work (never inside `call`).
  void call(const Call& call, Done done);
  // Sends `call` and forgets it: no reply is asked for.
  void send(const Call& call);
  bool broken() const { return broken_; }
  std::size_t outstanding() const { return pending_.size(); }

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) and the
  // session bus (DBUS_SESSION_BUS_ADDRESS, else none) when `given` is empty.
  static std::string systemAddress(const std::string& given);
  static std::string sessionAddress(const std::string& given);

 private:
  struct Pending;
  explicit LoopBus(MainLoop& loop);
  sd_bus_message* message(const Call& call);
  void process();
  void rearm();
  void breakDown();
  static int onReply(sd_bus_message* reply, void* data, sd_bus_error*);

  MainLoop& loop_;
  sd_bus* bus_ = nullptr;
  bool broken_ = false;
  MainLoop::Handle watch_;
  MainLoop::Handle timer_;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
  std::uint64_t next_ = 1;
};

}  // namespace kiv
