#include "platform/power/LogindInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace kiv {
namespace {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace

std::optional<UniqueFd> takeLogindIdleInhibitor(const LogindInhibitRequest& request) {
  const auto timeout = static_cast<std::uint64_t>(request.timeout.count());
  sd_bus* rawBus = nullptr;
  if (sd_bus_new(&rawBus) < 0) return std::nullopt;
  BusPtr bus(rawBus);
  // The system bus, as sd_bus_open_system finds it, but with our own time-out
  // for the connection's set-up as well as for the call.
  std::string address = request.busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
  }
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_set_trusted(bus.get(), 0) < 0 ||
      sd_bus_negotiate_fds(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0) {
    return std::nullopt;
  }

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit") < 0) {
    return std::nullopt;
  }
  MessagePtr call(rawCall);
  if (sd_bus_message_append(call.get(), "ssss", "idle", request.who.c_str(), request.why.c_str(),
                            "block") < 0) {
    return std::nullopt;
  }
  // The call runs against our own deadline: sd_bus_call would wait without bound
  // for a bus that accepts the connection but never authenticates.
  struct Outcome {
    bool done = false;
    MessagePtr reply;
  } outcome;
  auto onReply = [](sd_bus_message* message, void* data, sd_bus_error*) -> int {
    auto* result = static_cast<Outcome*>(data);
    result->done = true;
    if (!sd_bus_message_is_method_error(message, nullptr)) {
      result->reply.reset(sd_bus_message_ref(message));
    }
    return 0;
  };
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_call_async(bus.get(), &rawSlot, call.get(), onReply, &outcome, timeout) < 0) {
    return std::nullopt;
  }
  std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot(rawSlot, &sd_bus_slot_unref);
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  while (!outcome.done) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) return std::nullopt;
    if (processed > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left.count())) < 0) return std::nullopt;
  }
  slot.reset();
  MessagePtr reply = std::move(outcome.reply);
  if (!reply) return std::nullopt;
  int borrowed = -1;
  if (sd_bus_message_read(reply.get(), "h", &borrowed) < 0 || borrowed < 0) return std::nullopt;
  // The message owns its descriptor; keep a copy of our own.
  UniqueFd fd(fcntl(borrowed, F_DUPFD_CLOEXEC, 3));
  if (!fd) return std::nullopt;
  return fd;
}

}  // namespace kiv
