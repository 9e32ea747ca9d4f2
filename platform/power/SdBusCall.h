#pragma once

// sd-bus pieces shared by the power backends: owning types, a connection to a
// bus address, and a method call bounded by a deadline of our own (sd_bus_call
// can wait without bound for a bus that accepts the connection but never
// authenticates). Internal to platform/power.
//
// Thread: any; each object stays on the thread that made it.

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

namespace kiv::sdbus {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A client connection to `address` (a D-Bus address string), started but not
// yet authenticated; null when it cannot be made.
BusPtr connect(const std::string& address, bool acceptFds);

// Sends `call` and waits at most `timeout` for its reply: the reply, or null
// on an error reply, a broken connection or the time-out.
MessagePtr callWithin(sd_bus* bus, sd_bus_message* call, std::chrono::microseconds timeout);

}  // namespace kiv::sdbus
