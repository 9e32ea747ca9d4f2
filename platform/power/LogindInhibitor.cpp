/*
 * Makes one blocking Inhibit call on a connection of its own and returns a duplicate of the
 * descriptor found in the reply. A failure at any step gives absent, and the connection and
 * messages are let go on return.
 */
#include "platform/power/LogindInhibitor.h"

#include <fcntl.h>

#include <cstdlib>

#include "platform/power/SdBusCall.h"

namespace kiv {

std::optional<UniqueFd> takeLogindIdleInhibitor(const LogindInhibitRequest& request) {
  // The system bus, as sd_bus_open_system finds it.
  std::string address = request.busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
  }
  sdbus::BusPtr bus = sdbus::connect(address, true);
  if (!bus) return std::nullopt;

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit") < 0) {
    return std::nullopt;
  }
  sdbus::MessagePtr call(rawCall);
  if (sd_bus_message_append(call.get(), "ssss", "idle", request.who.c_str(), request.why.c_str(),
                            "block") < 0) {
    return std::nullopt;
  }
  sdbus::MessagePtr reply = sdbus::callWithin(bus.get(), call.get(), request.timeout);
  if (!reply) return std::nullopt;
  int borrowed = -1;
  // The copy below is close-on-exec, so a program started later cannot hold the lock open by
  // inheriting it, and is numbered 3 or higher, clear of the standard streams.
  if (sd_bus_message_read(reply.get(), "h", &borrowed) < 0 || borrowed < 0) return std::nullopt;
  // The message owns its descriptor; keep a copy of our own.
  UniqueFd fd(fcntl(borrowed, F_DUPFD_CLOEXEC, 3));
  // Without a duplicate there is no lock to hand out, since the original goes with the reply.
  if (!fd) return std::nullopt;
  return fd;
}

}  // namespace kiv
