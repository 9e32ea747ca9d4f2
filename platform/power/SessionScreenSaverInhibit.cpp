/*
 * Takes a screen-saver inhibition over a session-bus connection of its own and gives it back in
 * the destructor. The connection, the cookie and the time-out travel together in the object, so
 * the release goes out on the connection that took the inhibition.
 */
#include "platform/power/SessionScreenSaverInhibit.h"

#include <cstdlib>

namespace kiv {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

}  // namespace

std::unique_ptr<SessionScreenSaverInhibit> SessionScreenSaverInhibit::inhibit(
    const Request& request) {
  std::string address = request.busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable and an empty one both mean that there is no session bus.
    if (!configured || !*configured) return nullptr;
    address = configured;
  }
  sdbus::BusPtr bus = sdbus::connect(address, false);
  if (!bus) return nullptr;
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kPath, kService, "Inhibit") <
      0) {
    return nullptr;
  }
  sdbus::MessagePtr call(rawCall);
  if (sd_bus_message_append(call.get(), "ss", request.application.c_str(), request.reason.c_str()) <
      0) {
    return nullptr;
  }
  sdbus::MessagePtr reply = sdbus::callWithin(bus.get(), call.get(), request.timeout);
  std::uint32_t cookie = 0;
  // A reply without a readable cookie counts as a refusal, since there would be nothing to hand to
  // UnInhibit.
  if (!reply || sd_bus_message_read(reply.get(), "u", &cookie) < 0) return nullptr;
  return std::unique_ptr<SessionScreenSaverInhibit>(
      new SessionScreenSaverInhibit(std::move(bus), cookie, request.timeout));
}

SessionScreenSaverInhibit::SessionScreenSaverInhibit(sdbus::BusPtr bus, std::uint32_t cookie,
                                                     std::chrono::microseconds timeout)
    : bus_(std::move(bus)), cookie_(cookie), timeout_(timeout) {}

SessionScreenSaverInhibit::~SessionScreenSaverInhibit() {
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawCall, kService, kPath, kService, "UnInhibit") <
      0) {
    return;
  }
  sdbus::MessagePtr call(rawCall);
  if (sd_bus_message_append(call.get(), "u", cookie_) >= 0) {
    // The outcome is ignored, but the wait matters: closing the bus does not flush it, so the call
    // must go out before bus_ is destroyed.
    sdbus::callWithin(bus_.get(), call.get(), timeout_);
  }
}

}  // namespace kiv
