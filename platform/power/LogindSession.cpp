/*
 * Reads one property of the login session over a short-lived bus connection. Each step that fails
 * returns absent, not false, so a caller can tell "not known" from "not locked".
 */
#include "platform/power/LogindSession.h"

#include <cstdlib>

#include "platform/power/SdBusCall.h"

namespace kiv {

std::optional<bool> logindScreenLocked(const LogindSessionRequest& request) {
  std::string address = request.busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable that is set but empty counts as unset.
    address = configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
  }
  sdbus::BusPtr bus = sdbus::connect(address, false);
  if (!bus) return std::nullopt;
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                     "/org/freedesktop/login1/session/auto",
                                     "org.freedesktop.DBus.Properties", "Get") < 0) {
    return std::nullopt;
  }
  sdbus::MessagePtr call(rawCall);
  if (sd_bus_message_append(call.get(), "ss", "org.freedesktop.login1.Session", "LockedHint") < 0) {
    return std::nullopt;
  }
  sdbus::MessagePtr reply = sdbus::callWithin(bus.get(), call.get(), request.timeout);
  if (!reply) return std::nullopt;
  int locked = 0;
  // The property comes wrapped in a variant holding a boolean. sd-bus stores a D-Bus boolean
  // through an int pointer, so the target must be an int; a bool would be too small.
  if (sd_bus_message_read(reply.get(), "v", "b", &locked) < 0) return std::nullopt;
  return locked != 0;
}

}  // namespace kiv
