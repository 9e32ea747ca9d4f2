#include "platform/power/LogindSuspend.h"

#include <cstdlib>

#include "platform/power/SdBusCall.h"

namespace kiv {

bool logindSuspend(const LogindSuspendRequest& request) {
  std::string address = request.busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
  }
  sdbus::BusPtr bus = sdbus::connect(address, false);
  if (!bus) return false;
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Suspend") < 0) {
    return false;
  }
  sdbus::MessagePtr call(rawCall);
  // Not interactive: no authentication prompt.
  if (sd_bus_message_append(call.get(), "b", 0) < 0) return false;
  return sdbus::callWithin(bus.get(), call.get(), request.timeout) != nullptr;
}

}  // namespace kiv
